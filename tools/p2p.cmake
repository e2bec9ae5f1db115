mq_executable(p2p-probe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/p2p-probe.cpp DEPS mq_p2p CLI11::CLI11)
