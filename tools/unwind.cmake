# Counts a process's exceptions when preloaded into it: the benchmarks and
# tests that show a path throwing nothing. Never instrumented, so that it
# loads into any program a daemon starts.
add_library(mq-unwind-count MODULE ${CMAKE_CURRENT_LIST_DIR}/unwind_count.cpp)
target_compile_options(mq-unwind-count PRIVATE ${MQ_WARNINGS} -fno-sanitize=all)
target_link_options(mq-unwind-count PRIVATE -fno-sanitize=all)
set_target_properties(mq-unwind-count PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
