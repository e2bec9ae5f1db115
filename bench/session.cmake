mq_executable(session_throughput SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_throughput.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/process.cpp DEPS mq_daemon benchmark::benchmark)
