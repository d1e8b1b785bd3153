# Reads tests/suites, the selections of tests that more than one place runs:
# at configure time (the memcheck run's filter), at test time (ctest's
# labels) and in the test that checks the list against the test program.

# The selections that `file` names, each once, in their order.
function(picstamp_suite_selections file out)
  file(STRINGS "${file}" lines REGEX "^[^# \t]")
  set(selections "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ \t]+" selection "${line}")
    list(APPEND selections "${selection}")
  endforeach()
  list(REMOVE_DUPLICATES selections)
  set(${out} "${selections}" PARENT_SCOPE)
endfunction()

# The patterns of `selection` in `file`, in their order. None is an error:
# an empty filter would take every test.
function(picstamp_suite_patterns file selection out)
  file(STRINGS "${file}" lines REGEX "^${selection}[ \t]")
  set(patterns "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    list(REMOVE_AT words 0)
    list(APPEND patterns ${words})
  endforeach()
  if(patterns STREQUAL "")
    message(FATAL_ERROR "${file} names no tests for ${selection}")
  endif()
  set(${out} "${patterns}" PARENT_SCOPE)
endfunction()

# The patterns of `selection` as one GoogleTest filter.
function(picstamp_suite_filter file selection out)
  picstamp_suite_patterns("${file}" "${selection}" patterns)
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# A GoogleTest pattern as a regular expression over whole names.
function(picstamp_suite_regex pattern out)
  set(regex "${pattern}")
  foreach(special "\\" . + ^ $ "(" ")" | "[" "]")
    string(REPLACE "${special}" "\\${special}" regex "${regex}")
  endforeach()
  string(REPLACE "*" ".*" regex "${regex}")
  string(REPLACE "?" "." regex "${regex}")
  set(${out} "^${regex}$" PARENT_SCOPE)
endfunction()

# The GoogleTest name of a test as ctest names it: without the parameter's
# value that ctest adds after "  # ".
function(picstamp_gtest_name test out)
  string(REGEX REPLACE "  # .*" "" name "${test}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Sets the property `property` (LABELS, RESOURCE_LOCK, ...) to `selection`
# on each of the tests listed in the variable `tests` (by ctest's names) that
# a pattern of `selection` names.
function(picstamp_mark_suite file selection property tests)
  picstamp_suite_patterns("${file}" "${selection}" patterns)
  foreach(pattern IN LISTS patterns)
    picstamp_suite_regex("${pattern}" regex)
    foreach(test IN LISTS ${tests})
      picstamp_gtest_name("${test}" name)
      if(name MATCHES "${regex}")
        set_tests_properties("${test}" PROPERTIES ${property} "${selection}")
      endif()
    endforeach()
  endforeach()
endfunction()
