mq_executable(snapshot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp DEPS mq_daemon benchmark::benchmark)
