mq_fuzzer(fuzz_cc_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cc_line.cpp DEPS mq_daemon)
