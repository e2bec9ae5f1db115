# Resident memory of idle sessions, beside tmux windows.
mq_executable(idle_sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/idle_sessions.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/process.cpp DEPS mq_daemon CLI11::CLI11)
