mq_executable(p2p_throughput SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/p2p_throughput.cpp DEPS mq_relay_server benchmark::benchmark)
