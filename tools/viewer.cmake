# The viewer client: the probe tool, the daemon's end-to-end tests and its
# request benchmark all talk to a real daemon through it.
mq_library(mq_viewer_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_process.cpp DEPS mq_proto mq_p2p)
mq_executable(viewer-probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer-probe.cpp DEPS mq_viewer_client CLI11::CLI11)
