# The Nth session's creation, beside tmux's Nth window.
mq_executable(session_create SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_create.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/process.cpp DEPS mq_viewer_client)
add_dependencies(session_create marrowquill marrowquill-relay)
