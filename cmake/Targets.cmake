# Project-wide helpers so that every layer builds with the same warnings.
set(MQ_WARNINGS -Wall -Wextra -Werror)
# GCC 12 reports out-of-bounds and overflow accesses inside inlined standard
# containers at -O2 that cannot happen (vector::pop_back after a copy, ...).
# They stay visible as warnings but do not fail the optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MQ_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow
                          -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()

# Job pools sized to the machine's memory, so that a build at one job per
# core fits in it. Instrumented, a file of the daemon takes 0.8 to 1.3 GB to
# compile; the relay server, with Beast's WebSocket templates, takes 3.4 GB
# and the endpoint's tests 2.1 GB: those go to a pool of their own, one per
# 8 GB, and the rest share what memory is left. Links take up to 3 GB.
cmake_host_system_information(RESULT _mq_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
set(_mq_heavy_mb 3500)
set(_mq_compile_mb 1400)
set(_mq_link_mb 3000)
math(EXPR MQ_HEAVY_JOBS "${_mq_memory_mb} / 8192")
if(MQ_HEAVY_JOBS LESS 1)
  set(MQ_HEAVY_JOBS 1)
endif()
math(EXPR MQ_COMPILE_JOBS "(${_mq_memory_mb} - ${MQ_HEAVY_JOBS} * ${_mq_heavy_mb}) / ${_mq_compile_mb}")
if(MQ_COMPILE_JOBS LESS 1)
  set(MQ_COMPILE_JOBS 1)
endif()
math(EXPR MQ_LINK_JOBS "${_mq_memory_mb} / ${_mq_link_mb}")
if(MQ_LINK_JOBS LESS 1)
  set(MQ_LINK_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS mq_heavy=${MQ_HEAVY_JOBS} mq_compile=${MQ_COMPILE_JOBS}
                                              mq_link=${MQ_LINK_JOBS})
set(CMAKE_JOB_POOL_COMPILE mq_compile)
set(CMAKE_JOB_POOL_LINK mq_link)

# mq_heavy_compile(TARGET...) : compiles the targets' files in the heavy pool.
function(mq_heavy_compile)
  set_property(TARGET ${ARGN} PROPERTY JOB_POOL_COMPILE mq_heavy)
endfunction()

# mq_library(NAME SOURCES ... [DEPS ...]) : one static library per layer.
function(mq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MQ_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mq_executable(NAME SOURCES ... [DEPS ...])
function(mq_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MQ_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# The gtest filter of every suite defined in `files` (TEST, TEST_F, TEST_P),
# under an instantiation's prefix too.
function(_mq_suites_filter out)
  set(patterns)
  foreach(file ${ARGN})
    # A suite added to the file moves into its label at the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    foreach(line ${lines})
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# mq_test(NAME SOURCES ... [DEPS ...] [END_TO_END ...]) : a GoogleTest
# executable registered with CTest. Tests are discovered when CTest runs, not
# at build time, so that sanitizer builds do not run every binary twice.
# Every test gets one label: `e2e` for the suites of the END_TO_END files
# (those that run other programs as processes: the daemon, the relay, tmux,
# OpenSSH's tools), `unit` for the rest, so that `ctest -L unit` is quick.
function(mq_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;END_TO_END" ${ARGN})
  set(test_env ${CMAKE_BINARY_DIR}/mq_test_env.cpp)
  if(NOT EXISTS ${test_env})
    configure_file(${CMAKE_SOURCE_DIR}/cmake/test_env.cpp.in ${test_env} @ONLY)
  endif()
  file(GLOB shared_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name} ${ARG_SOURCES} ${test_env} ${shared_support})
  target_compile_options(${name} PRIVATE ${MQ_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    # The limit only catches a hung test. Instrumented, the longest tests
    # (tables of whole-executable runs) take 40 s alone and several times
    # that on a loaded machine.
    if(MQ_SANITIZE)
      set(ARG_TIMEOUT 300)
    else()
      set(ARG_TIMEOUT 120)
    endif()
  endif()
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  if(NOT ARG_END_TO_END)
    gtest_discover_tests(${name} ${discovery} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS unit)
    return()
  endif()
  _mq_suites_filter(e2e_filter ${ARG_END_TO_END})
  gtest_discover_tests(${name} ${discovery} TEST_FILTER "${e2e_filter}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS e2e)
  gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${e2e_filter}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS unit)
endfunction()

# mq_fuzzer(NAME SOURCES ... [DEPS ...]) : a libFuzzer target.
function(mq_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# mq_layer(NAME [DIRS ...] DEPS ... [EXCLUDE FILE...]) : a layer's static
# library from every .cpp file in its folders, so that adding a file needs no
# CMake edit; EXCLUDE names the files that build a target of their own.
function(mq_layer name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PRIVATE_DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(excluded ${ARG_EXCLUDE})
    string(REPLACE "." "\\." pattern "/${excluded}$")
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  mq_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
endfunction()

# mq_layer_tests(LAYER [FOLDERS ...] DEPS ... [END_TO_END FILE...]) : one test
# executable, <layer>_tests, of every *_test.cpp in the current folder and in
# the FOLDERS below it (END_TO_END files are named from the current folder).
# One executable per folder, not per file:
# each instrumented executable carries the whole daemon, hundreds of
# megabytes, and a hundred of them did not fit on a build machine's disk.
# CTest still runs every test as a process of its own.
function(mq_layer_tests layer)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS;END_TO_END" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(folder ${ARG_FOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${patterns})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  list(TRANSFORM ARG_END_TO_END PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  mq_test(${layer}_tests SOURCES ${tests} ${support} DEPS ${ARG_DEPS} END_TO_END ${ARG_END_TO_END})
endfunction()

# Folders of fragments: every *.cmake file in the current folder is included,
# so that each component adds its own tools, benchmarks or fuzzers.
macro(mq_include_fragments)
  file(GLOB _mq_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _mq_fragments)
  foreach(_mq_fragment ${_mq_fragments})
    include(${_mq_fragment})
  endforeach()
endmacro()
