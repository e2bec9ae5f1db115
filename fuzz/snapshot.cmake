# The snapshot codec, with only the daemon sources it is made of.
set(_d ${CMAKE_SOURCE_DIR}/daemon)
mq_fuzzer(fuzz_snapshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_snapshot.cpp ${_d}/session/snapshot.cpp ${_d}/session/crc32c.cpp
          ${_d}/session/terminal.cpp DEPS mq_vt mq_base blake3)
