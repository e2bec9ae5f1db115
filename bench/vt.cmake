mq_executable(vt_feed SOURCES ${CMAKE_CURRENT_LIST_DIR}/vt_feed.cpp
  DEPS mq_vt benchmark::benchmark PkgConfig::VTERM)
