# Control mode next to tmux -C: the command round trip, interleaved, and the
# output throughput of a pane.
mq_executable(cc_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/cc_roundtrip.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/cc/support/cc_lines.cpp ${CMAKE_SOURCE_DIR}/tests/daemon/cc/support/tmux.cpp
  DEPS mq_daemon mq_viewer_client benchmark::benchmark GTest::gtest util)
add_dependencies(cc_roundtrip marrowquill marrowquill-relay mq-unwind-count)
