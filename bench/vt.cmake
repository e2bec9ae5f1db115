mq_executable(vt_feed SOURCES ${CMAKE_CURRENT_LIST_DIR}/vt_feed.cpp
  DEPS mq_vt benchmark::benchmark PkgConfig::VTERM)
mq_executable(vt_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/vt_memory.cpp DEPS mq_daemon CLI11::CLI11)
