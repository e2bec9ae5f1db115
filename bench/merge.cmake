# Control-mode output through `cc --all` over three real daemons, next to one
# machine's `cc`, and the merge's identifier rewriting.
mq_executable(merge_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/merge_output.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/daemon/support/ssh_access.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  DEPS mq_daemon mq_viewer_client benchmark::benchmark GTest::gtest)
add_dependencies(merge_output marrowquill marrowquill-relay)
