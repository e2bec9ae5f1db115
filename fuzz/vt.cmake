mq_fuzzer(fuzz_vt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vt.cpp DEPS mq_vt)
