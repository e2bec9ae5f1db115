# Counts a process's exceptions when preloaded into it: the benchmarks and
# tests that show a path throwing nothing. Never instrumented, so that it
# loads into any program a daemon starts.
add_library(mq-unwind-count MODULE ${CMAKE_CURRENT_LIST_DIR}/unwind_count.cpp)
# Without the C++ runtime and the shared unwinder of its own: the counter
# tells from their presence whether the program's throws can reach it.
target_compile_options(mq-unwind-count PRIVATE ${MQ_WARNINGS} -fno-sanitize=all -fno-exceptions -fno-rtti)
target_link_options(mq-unwind-count PRIVATE -fno-sanitize=all -Wl,--as-needed)
set_target_properties(mq-unwind-count PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
