# Helpers that keep the per-folder CMake files short.

# One gtest executable per *_test.cpp file in DIR, named <prefix>_<stem>.
# Every test case shows up in ctest on its own, except in the files named under MANUAL:
# those are built but run only by a test of their own (one that sets up a service first).
# The executables named in ZORVA_TIMING_TESTS also carry the label "timing".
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
    set(labels "${prefix}")
    if(target IN_LIST ZORVA_TIMING_TESTS)
      # gtest_discover_tests hands its properties on through several list expansions before
      # they reach set_tests_properties: the second label's separator is escaped for each.
      string(APPEND labels "\\\\\\\\\\\\\\;timing")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}.${area}."
                         PROPERTIES LABELS "${labels}" TIMEOUT 300)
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

# Precompiled headers: the program's common set (cmake/precompiled/product.hpp) is parsed
# once and reused by every library and executable of the program, and the tests' set
# (the same plus GoogleTest and GoogleMock) once for every test. Both are built with the
# flags of the whole tree, so reuse needs no per-target copy.
function(zorva_collect_targets dir out)
  get_property(here DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zorva_collect_targets("${sub}" below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(zorva_precompile_headers)
  set(pch_dir "${PROJECT_SOURCE_DIR}/cmake/precompiled")
  add_library(zorva_precompiled OBJECT "${pch_dir}/anchor.cpp")
  target_include_directories(zorva_precompiled PRIVATE "${PROJECT_SOURCE_DIR}/packages/base/include")
  target_link_libraries(zorva_precompiled PRIVATE zorva_asio fmt::fmt)
  target_precompile_headers(zorva_precompiled PRIVATE "${pch_dir}/product.hpp")
  set(with_tests OFF)
  if(TARGET GTest::gtest)
    set(with_tests ON)
    add_library(zorva_test_precompiled OBJECT "${pch_dir}/anchor.cpp")
    target_include_directories(zorva_test_precompiled PRIVATE "${PROJECT_SOURCE_DIR}/packages/base/include")
    target_link_libraries(zorva_test_precompiled PRIVATE zorva_asio fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(zorva_test_precompiled PRIVATE "${pch_dir}/tests.hpp")
  endif()
  zorva_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(src_dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$"
       OR t MATCHES "^(zorva_asio|zorva_precompiled|zorva_test_precompiled)$"
       OR src_dir MATCHES "^${PROJECT_SOURCE_DIR}/tools(/|$)")
      continue()
    endif()
    # Every library of ours carries the base headers and Asio's settings the sets are built with.
    get_target_property(links ${t} LINK_LIBRARIES)
    set(ours ${links})
    list(FILTER ours INCLUDE REGEX "^(zorva|quenox)_")
    if(NOT ours)
      continue()
    endif()
    set(testing ${links})
    list(FILTER testing INCLUDE REGEX "^(GTest::|zorva_test_support)")
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    if(with_tests AND testing)
      target_precompile_headers(${t} REUSE_FROM zorva_test_precompiled)
    else()
      target_precompile_headers(${t} REUSE_FROM zorva_precompiled)
    endif()
  endforeach()
endfunction()
