# A key's echo through an attached terminal, ours beside tmux attach.
mq_executable(keystroke_echo SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystroke.cpp
  ${CMAKE_SOURCE_DIR}/tests/daemon/support/daemon_fixture.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  DEPS mq_daemon mq_viewer_client benchmark::benchmark GTest::gtest util)
add_dependencies(keystroke_echo marrowquill marrowquill-relay mq-unwind-count)
