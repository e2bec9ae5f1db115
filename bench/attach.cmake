# `attach` in a pseudo-terminal against a real daemon and relay, and tmux.
mq_executable(attach_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/attach.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  DEPS mq_daemon mq_viewer_client benchmark::benchmark GTest::gtest util)
add_dependencies(attach_bench marrowquill marrowquill-relay)
