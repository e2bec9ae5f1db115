mq_fuzzer(fuzz_snapshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_snapshot.cpp DEPS mq_daemon)
