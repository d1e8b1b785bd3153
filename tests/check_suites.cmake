# Fails when a pattern of tests/suites names no test of the test program, so
# that a suite renamed in the code cannot drop out of a selection unnoticed;
# also when ctest's labels, which read the patterns as regular expressions,
# would take other tests than GoogleTest's filter does.
#
#   cmake -D SUITES=FILE -D PROGRAM=TEST_PROGRAM -P check_suites.cmake
include("${CMAKE_CURRENT_LIST_DIR}/suites.cmake")

# The full names of the tests that `filter` takes, as the program lists them.
function(listed_tests filter out)
  execute_process(
    COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
    OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${status}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    picstamp_gtest_name("${line}" line)
    if(line MATCHES "^  (.+)$")
      list(APPEND names "${suite}${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      set(suite "${line}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

listed_tests("*" all)
set(faults "")
picstamp_suite_selections("${SUITES}" selections)
foreach(selection IN LISTS selections)
  picstamp_suite_patterns("${SUITES}" "${selection}" patterns)
  foreach(pattern IN LISTS patterns)
    listed_tests("${pattern}" taken)
    if(taken STREQUAL "")
      string(APPEND faults "\n  ${selection}: ${pattern} names no test")
      continue()
    endif()
    picstamp_suite_regex("${pattern}" regex)
    set(matched "${all}")
    list(FILTER matched INCLUDE REGEX "${regex}")
    if(NOT matched STREQUAL taken)
      string(APPEND faults "\n  ${selection}: ${pattern} takes other tests "
                           "as a label (${matched}) than as a filter (${taken})")
    endif()
  endforeach()
endforeach()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "${SUITES}:${faults}")
endif()
