mq_executable(vt-replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/vt-replay.cpp DEPS mq_vt CLI11::CLI11)
