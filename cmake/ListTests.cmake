# Run by ctest (from a test executable's include file, see zorva_discover_tests): lists the
# executable's test cases once and writes the ctest file that names each of them after the
# source file that defines it.
#
# The caller has set, for group N = 1, 2, ...:
#   zorva_group_prefix_N  the name prefix of the file's tests ("<folder>.<file>.")
#   zorva_group_labels_N  their labels (a list)
# and for every Suite.Name the files define, zorva_key_<Suite.Name> = N. A value-parameterised
# test (Instantiation/Suite.Name/Index) belongs to the group of Suite.Name. zorva_any_group,
# when set, takes the tests no key names; otherwise such a test fails the listing, since no
# file would be said to define it.

# An argument of the ctest file, bracketed where it holds more than a plain path or name.
function(zorva_ctest_argument value out)
  if(value MATCHES "[^-./:a-zA-Z0-9_]")
    set(value "[==[${value}]==]")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(zorva_list_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;LISTING_TIMEOUT;CTEST_FILE" "PROPERTIES" ${ARGN})
  zorva_ctest_argument("${ARG_EXECUTABLE}" executable)
  zorva_ctest_argument("${ARG_WORKING_DIR}" working_dir)
  list(JOIN ARG_PROPERTIES " " properties)
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT ${ARG_LISTING_TIMEOUT}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE "\n" "\n    " output "${output}")
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n    ${output}\n")
  endif()

  # The longest run of "=" in the output decides the brackets that quote a name.
  set(equals "=")
  while(output MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(open "[${equals}[")
  set(close "]${equals}]")
  # Square brackets and semicolons would end a list item: they stand in for themselves
  # behind placeholders until a line is taken apart.
  set(osb "__zorva_osb")
  set(csb "__zorva_csb")
  string(REPLACE "[" "${osb}" output "${output}")
  string(REPLACE "]" "${csb}" output "${output}")
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" output "${output}")

  set(script "")
  set(suite "")
  foreach(line IN LISTS output)
    if(line MATCHES "gtest_main\\.cc" OR line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      # A suite: "Suite." or "Instantiation/Suite." with an optional "  # TypeParam = ..."
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      if(line MATCHES "#")
        string(REGEX REPLACE "/.*" "" pretty_suite "${line}")
        string(REGEX REPLACE ".*/[0-9]+[ .#]+TypeParam = (.*)" "\\1" type_parameter "${line}")
        set(typed TRUE)
      else()
        set(pretty_suite "${suite}")
        set(typed FALSE)
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      string(REGEX REPLACE "^.*/" "" suite_key "${suite}")
      continue()
    endif()
    string(STRIP "${line}" test)
    if(test MATCHES "#")
      string(REGEX REPLACE "/[0-9]+[ #]+GetParam\\(\\) = " "/" pretty_test "${test}")
    else()
      string(REGEX REPLACE " +#.*" "" pretty_test "${test}")
    endif()
    string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
    string(REGEX REPLACE " +#.*" "" test "${test}")
    string(REGEX REPLACE "/.*$" "" test_key "${test}")

    set(key "${suite_key}.${test_key}")
    if(DEFINED "zorva_key_${key}")
      set(group "${zorva_key_${key}}")
    elseif(DEFINED zorva_any_group)
      set(group "${zorva_any_group}")
    else()
      string(REPLACE "${osb}" "[" shown "${suite}.${test}")
      string(REPLACE "${csb}" "]" shown "${shown}")
      message(FATAL_ERROR "${ARG_EXECUTABLE} has the test ${shown}, which no source file of it "
                          "declares with TEST, TEST_F or TEST_P where the build can read it")
    endif()

    set(name "${zorva_group_prefix_${group}}${pretty_suite}.${pretty_test}")
    if(typed)
      string(APPEND name "<${type_parameter}>")
    endif()
    foreach(var name suite test)
      string(REPLACE "${osb}" "[" ${var} "${${var}}")
      string(REPLACE "${csb}" "]" ${var} "${${var}}")
    endforeach()
    set(name "${open}${name}${close}")
    zorva_ctest_argument("--gtest_filter=${suite}.${test}" filter)
    string(APPEND script "add_test(${name}  ${executable} ${filter} --gtest_also_run_disabled_tests)\n")
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      string(APPEND script "set_tests_properties(${name}  PROPERTIES DISABLED TRUE)\n")
    endif()
    string(APPEND script "set_tests_properties(${name}  PROPERTIES WORKING_DIRECTORY ${working_dir} "
                         "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] "
                         "LABELS [==[${zorva_group_labels_${group}}]==] ${properties})\n")
  endforeach()
  # Written whole beside its place and renamed in: a listing cut short leaves the old file or
  # none, never half of one that looks newer than the executable.
  file(WRITE "${ARG_CTEST_FILE}.new" "${script}")
  file(RENAME "${ARG_CTEST_FILE}.new" "${ARG_CTEST_FILE}")
endfunction()
