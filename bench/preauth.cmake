# What connections that never authenticate cost the daemon and the relay.
mq_executable(preauth_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/preauth_load.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/process.cpp DEPS mq_daemon mq_viewer_client benchmark::benchmark)
add_dependencies(preauth_load marrowquill marrowquill-relay)
