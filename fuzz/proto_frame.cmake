mq_fuzzer(fuzz_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame.cpp DEPS mq_proto)
