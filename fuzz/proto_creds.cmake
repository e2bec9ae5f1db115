# Fuzzers for the credential parsers: tickets, tokens and passkey assertions.
mq_fuzzer(fuzz_ticket SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ticket.cpp DEPS mq_proto)
mq_fuzzer(fuzz_token SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_token.cpp DEPS mq_proto)
mq_fuzzer(fuzz_passkey SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_passkey.cpp DEPS mq_proto)
