# Runs the test listing against stand-in executables (shell scripts that print what
# --gtest_list_tests prints) and checks the ctest file it writes, or its refusal.
# Usage: cmake -DSOURCE_DIR=<project> -DWORK=<scratch folder> -P listing_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# One listing in a child cmake, since a refusal ends the script that made it.
function(run_listing name listing exit_code groups out_result out_text)
  file(WRITE "${WORK}/${name}.sh" "#!/bin/sh\nprintf '%s' '${listing}'\nexit ${exit_code}\n")
  file(CHMOD "${WORK}/${name}.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${WORK}/${name}_run.cmake" "${groups}
include(\"${SOURCE_DIR}/cmake/ListTests.cmake\")
zorva_list_tests(EXECUTABLE \"${WORK}/${name}.sh\" WORKING_DIR \"${WORK}\" LISTING_TIMEOUT 5
                 CTEST_FILE \"${WORK}/${name}_tests.cmake\" PROPERTIES TIMEOUT 300)\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${WORK}/${name}_run.cmake"
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  # CMake folds a message's lines by the length of the paths in it.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(groups "set(zorva_group_prefix_1 [==[f.one.]==])\nset(zorva_group_labels_1 [==[f;timing]==])
set(zorva_group_prefix_2 [==[f.two.]==])\nset(zorva_group_labels_2 [==[f]==])
set(zorva_key_Plain.Case 1)\nset(zorva_key_Param.Case 2)\n")
set(listing "Running main() from gtest_main.cc\nPlain.\n  Case\nEach/Param.\n  Case/0  # GetParam() = [a;b]\n")

# Each test goes with the file that declares it, a parameterised one by its Suite.Name.
run_listing(good "${listing}" 0 "${groups}" result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a good listing was refused: ${text}")
endif()
file(READ "${WORK}/good_tests.cmake" written)
foreach(expected "add_test([=[f.one.Plain.Case]=]" "LABELS [==[f;timing]==] TIMEOUT 300"
                 "add_test([=[f.two.Each/Param.Case/[a;b]]=]" "--gtest_filter=Each/Param.Case/0")
  string(FIND "${written}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the ctest file lacks ${expected}:\n${written}")
  endif()
endforeach()

# A test that no file declares, a listing that fails, and one that never ends are refused,
# and leave no ctest file behind.
foreach(case "undeclared|0|Stray.Case|no source file of it declares"
             "failing|3|Plain.Case|failed \\(3\\)")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 code)
  list(GET case 2 test)
  list(GET case 3 says)
  string(REPLACE "." ".\n  " shown "${test}")
  run_listing(${name} "${shown}\n" ${code} "${groups}" result text)
  if(result EQUAL 0 OR NOT text MATCHES "${says}" OR EXISTS "${WORK}/${name}_tests.cmake")
    message(FATAL_ERROR "${name}: the listing was not refused as it should be (${result}): ${text}")
  endif()
endforeach()
file(WRITE "${WORK}/stalled.sh" "#!/bin/sh\nexec sleep 60\n")
file(CHMOD "${WORK}/stalled.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${WORK}/stalled_run.cmake" "${groups}
include(\"${SOURCE_DIR}/cmake/ListTests.cmake\")
zorva_list_tests(EXECUTABLE \"${WORK}/stalled.sh\" WORKING_DIR \"${WORK}\" LISTING_TIMEOUT 2
                 CTEST_FILE \"${WORK}/stalled_tests.cmake\" PROPERTIES TIMEOUT 300)\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -P "${WORK}/stalled_run.cmake" RESULT_VARIABLE result
                OUTPUT_VARIABLE text ERROR_VARIABLE text TIMEOUT 30)
string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
if(result EQUAL 0 OR NOT text MATCHES "timeout" OR EXISTS "${WORK}/stalled_tests.cmake")
  message(FATAL_ERROR "stalled: the listing was not refused as it should be (${result}): ${text}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "listing checks passed")
