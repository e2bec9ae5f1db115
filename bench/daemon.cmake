mq_executable(daemon_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_requests.cpp DEPS mq_viewer_client)
add_dependencies(daemon_requests marrowquill marrowquill-relay)
