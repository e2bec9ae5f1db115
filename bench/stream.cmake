# A real daemon and relay as processes, driven like the end-to-end tests.
mq_executable(stream_throughput SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_throughput.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  DEPS mq_daemon mq_viewer_client benchmark::benchmark GTest::gtest)
add_dependencies(stream_throughput marrowquill marrowquill-relay)
