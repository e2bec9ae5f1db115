mq_fuzzer(fuzz_sshkey SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sshkey.cpp DEPS mq_sshkey)
