# Helpers that keep the per-folder CMake files short.

# One gtest executable per *_test.cpp file in DIR, named <prefix>_<stem>.
# Every test case shows up in ctest on its own, except in the files named under MANUAL:
# those are built but run only by a test of their own (one that sets up a service first).
function(zorva_add_test_dir dir prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;MANUAL" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${prefix}_${stem}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} zorva_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(stem IN_LIST ARG_MANUAL)
      continue()
    endif()
    string(REGEX REPLACE "_test$" "" area "${stem}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}.${area}."
                         PROPERTIES LABELS "${prefix}" TIMEOUT 300)
  endforeach()
endfunction()

# One fuzz driver per *_fuzz.cpp file in DIR. Each file defines LLVMFuzzerTestOneInput;
# the shared driver replays the seed folder <stem>_seeds/ and then mutates it.
function(zorva_add_fuzz_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} zorva_fuzz_driver)
    add_test(NAME fuzz.${stem}
             COMMAND ${stem} --iterations=${ZORVA_FUZZ_ITERATIONS} "${dir}/${stem}_seeds")
    set_tests_properties(fuzz.${stem} PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
endfunction()

# One Google Benchmark executable per *_bench.cpp file in DIR.
function(zorva_add_bench_dir dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  endforeach()
endfunction()
