# The control-mode line parser, formats and key encoder, with only the daemon
# sources they are made of, so that the fuzz build compiles no more.
set(_d ${CMAKE_SOURCE_DIR}/daemon)
mq_fuzzer(fuzz_cc_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cc_line.cpp ${_d}/cc/format.cpp ${_d}/cc/keys.cpp
          ${_d}/cc/output.cpp ${_d}/cc/parse.cpp ${_d}/core/sshtext.cpp ${_d}/session/terminal.cpp
          DEPS mq_proto mq_vt mq_async mq_base)
