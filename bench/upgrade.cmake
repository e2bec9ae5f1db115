# Upgrades of a real daemon under load, its viewers on the control socket.
mq_executable(upgrade_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/cc/support/cc_lines.cpp
  DEPS mq_daemon mq_viewer_client GTest::gtest)
add_dependencies(upgrade_bench marrowquill marrowquill-relay)
