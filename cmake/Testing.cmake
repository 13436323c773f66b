# Helpers shared by every library folder.
#
# folioscan_glob_sources(PREFIX [RECURSE] [DIRS dir ...])
#   Sets PREFIX_SOURCES (the library's *.cpp), PREFIX_TESTS (*_test.cpp) and PREFIX_FUZZ
#   (*_fuzz.cpp) of the current folder, so tests and fuzz targets stay out of the library. With
#   DIRS, of those subfolders of the current folder instead, each searched recursively.
# folioscan_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ...)
#   One GoogleTest binary per library, registered with CTest as one test (with the default
#   TIMEOUT, see below).
# folioscan_add_fuzz(NAME name SOURCE fuzz.cpp CORPUS dir LIBS lib ...)
#   A fuzz target (LLVMFuzzerTestOneInput). Always builds a replay test that feeds every file of
#   the seed corpus to the target, so the corpus runs under g++ and the sanitizers; builds the
#   libFuzzer binary NAME_fuzzer when FOLIOSCAN_FUZZ is on (clang).
# folioscan_add_bench(NAME name SOURCES ... LIBS ...)
#   A Google Benchmark program (sources under bench/), built only with FOLIOSCAN_BENCH into
#   build-bench/bench/, where `make bench` runs every *_bench program.

# Rough run times in seconds of the test programs that run far longer than the rest (the crash
# suite and the window test set theirs beside them). `ctest -j` starts the costliest first, so none
# of them runs alone at the end: ctest only learns run times from earlier runs in a build folder,
# and CI starts from a clean one.
set(FOLIOSCAN_TEST_COSTS vantrel_reader_tests=10)

# Every test has a limit (TIMEOUT), so that a test that hangs fails with its name instead of
# stalling the run until the runner's own limit. The limits guard hangs only: they lie far above
# what the tests take on a fully loaded machine under the sanitizers. Every add_test sets one:
# FOLIOSCAN_TEST_TIMEOUT, or FOLIOSCAN_LONG_TEST_TIMEOUT for the programs that run much longer
# (the crash suites, the window and acceptance programs, the indexer's fault sweeps).
set(FOLIOSCAN_TEST_TIMEOUT 1200)
set(FOLIOSCAN_LONG_TEST_TIMEOUT 1800)

# The test programs' own sources compile at -O1 in the normal build; the libraries they test keep
# the build's -O2. Test sources are two thirds of that build's compile time, and -O1 spends a
# quarter to a third less on them than -O2 while their fixtures and loops still run fast. The
# sanitizer builds keep their own level. Every test program and fuzz replay program, and every
# target that tests/CMakeLists.txt adds (the window, crash and acceptance programs), adds these
# options.
set(FOLIOSCAN_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1>)

function(folioscan_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()  # a library whose tests are not written yet
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${FOLIOSCAN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${FOLIOSCAN_TEST_TIMEOUT} ENVIRONMENT
    "FOLIOSCAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  foreach(entry IN LISTS FOLIOSCAN_TEST_COSTS)
    if(entry MATCHES "^${T_NAME}=([0-9]+)$")
      set_tests_properties(${T_NAME} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

function(folioscan_add_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${F_NAME}_replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_compile_options(${F_NAME}_replay PRIVATE ${FOLIOSCAN_TEST_COMPILE_OPTIONS})
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} Threads::Threads)
  add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${F_CORPUS})
  set_tests_properties(${F_NAME}_replay PROPERTIES TIMEOUT ${FOLIOSCAN_TEST_TIMEOUT})
  if(FOLIOSCAN_FUZZ)
    add_executable(${F_NAME}_fuzzer ${F_SOURCE})
    target_compile_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${F_NAME}_fuzzer PRIVATE ${F_LIBS} Threads::Threads)
  endif()
endfunction()

function(folioscan_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  foreach(src IN LISTS B_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    if(NOT EXISTS ${abs})
      return()  # a benchmark not written yet
    endif()
  endforeach()
  if(FOLIOSCAN_BENCH)
    find_package(benchmark REQUIRED)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
    set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endif()
endfunction()

function(folioscan_glob_sources prefix)
  cmake_parse_arguments(G "RECURSE" "" "DIRS" ${ARGN})
  set(mode GLOB)
  set(roots ${CMAKE_CURRENT_SOURCE_DIR})
  if(G_RECURSE)
    set(mode GLOB_RECURSE)
  endif()
  if(G_DIRS)
    set(mode GLOB_RECURSE)
    list(TRANSFORM G_DIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE roots)
  endif()
  set(all "")
  set(tests "")
  set(fuzz "")
  foreach(root IN LISTS roots)
    file(${mode} a CONFIGURE_DEPENDS ${root}/*.cpp)
    file(${mode} t CONFIGURE_DEPENDS ${root}/*_test.cpp)
    file(${mode} f CONFIGURE_DEPENDS ${root}/*_fuzz.cpp)
    list(APPEND all ${a})
    list(APPEND tests ${t})
    list(APPEND fuzz ${f})
  endforeach()
  set(sources ${all})
  if(tests OR fuzz)
    list(REMOVE_ITEM sources ${tests} ${fuzz})
  endif()
  set(${prefix}_SOURCES ${sources} PARENT_SCOPE)
  set(${prefix}_TESTS ${tests} PARENT_SCOPE)
  set(${prefix}_FUZZ ${fuzz} PARENT_SCOPE)
endfunction()
