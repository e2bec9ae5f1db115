mq_executable(p2p_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/p2p_discovery.cpp ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
  DEPS mq_p2p benchmark::benchmark)
