mq_executable(vt-replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/vt-replay.cpp DEPS mq_vt mq_daemon CLI11::CLI11)
