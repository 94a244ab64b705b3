# Read by ctest before it runs the tests (a TEST_INCLUDE_FILES script): lists the cases of one
# GoogleTest program and adds a ctest test for every group of them.
#
# Starting a Windows test program under Wine costs seconds, so the ordinary cases of one suite
# run in one program start; the long cases each run in their own, side by side. A case that
# fails is named in its program's output ("[  FAILED  ] Suite.Case"), one that hangs by the
# watchdog ("[ HANG     ] Suite.Case").
#
# Set by the including file:
#   BELVANTO_GROUP_EXE        the test program
#   BELVANTO_GROUP_EMULATOR   what runs it (wine-run)
#   BELVANTO_GROUP_PREFIX     put before every test name
#   BELVANTO_GROUP_NAMES      the groups, in order; a case belongs to the first whose patterns
#                             match its full name ("*" and "?" as in a GoogleTest filter)
#   BELVANTO_GROUP_<name>_PATTERNS    ":"-separated patterns ("*" for the rest)
#   BELVANTO_GROUP_<name>_PER_CASE    TRUE: one test per case, else one per suite
#   BELVANTO_GROUP_<name>_CASE_LIMIT  seconds a case may run (the watchdog's limit)
#   BELVANTO_GROUP_<name>_PROPERTIES  further test properties

cmake_policy(VERSION 3.25)

execute_process(COMMAND ${BELVANTO_GROUP_EMULATOR} ${BELVANTO_GROUP_EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listing_result
                TIMEOUT 180)
if(NOT listing_result EQUAL 0)
  # The failure shows as a test of its own, so that it is counted and its text is seen.
  string(REPLACE ";" "," listing_errors "${listing_errors}")
  add_test(${BELVANTO_GROUP_PREFIX}listing ${CMAKE_COMMAND} -E echo
           "the cases of ${BELVANTO_GROUP_EXE} could not be listed (${listing_result}): ${listing_errors}")
  set_tests_properties(${BELVANTO_GROUP_PREFIX}listing PROPERTIES WILL_FAIL TRUE)
  return()
endif()

function(belvanto_pattern_regex patterns out)
  string(REPLACE ":" ";" list "${patterns}")
  set(alternatives)
  foreach(pattern IN LISTS list)
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    list(APPEND alternatives "${regex}")
  endforeach()
  list(JOIN alternatives "|" joined)
  set(${out} "^(${joined})$" PARENT_SCOPE)
endfunction()

foreach(group IN LISTS BELVANTO_GROUP_NAMES)
  belvanto_pattern_regex("${BELVANTO_GROUP_${group}_PATTERNS}" regex_${group})
  set(suites_${group})
endforeach()

# "Suite." lines, then "  Case" lines; a parameter's value follows "  #". Wine ends lines with CR.
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(all_${suite})
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    set(full "${suite}.${CMAKE_MATCH_1}")
    list(APPEND all_${suite} "${full}")
    foreach(group IN LISTS BELVANTO_GROUP_NAMES)
      if(full MATCHES "${regex_${group}}")
        if(NOT suite IN_LIST suites_${group})
          list(APPEND suites_${group} "${suite}")
        endif()
        list(APPEND cases_${group}_${suite} "${full}")
        break()
      endif()
    endforeach()
  endif()
endforeach()

foreach(group IN LISTS BELVANTO_GROUP_NAMES)
  set(limit ${BELVANTO_GROUP_${group}_CASE_LIMIT})
  foreach(suite IN LISTS suites_${group})
    set(cases ${cases_${group}_${suite}})
    if(BELVANTO_GROUP_${group}_PER_CASE)
      set(runs ${cases})
    else()
      list(JOIN cases ":" filter)
      if(cases STREQUAL all_${suite})
        set(runs "${suite}.*")
      else()
        set(runs "${filter}")
      endif()
    endif()
    foreach(run IN LISTS runs)
      string(REPLACE ":" ";" in_run "${run}")
      if(run MATCHES "\\*$")
        list(LENGTH cases count)
      else()
        list(LENGTH in_run count)
      endif()
      if(count EQUAL 1 AND NOT run MATCHES "\\*$")
        set(name "${BELVANTO_GROUP_PREFIX}${run}")
      else()
        set(name "${BELVANTO_GROUP_PREFIX}${suite}.*")
      endif()
      # The program gets every case's limit and half a minute for Wine's start and end; ctest
      # half a minute more, so that the program's own report comes first.
      math(EXPR run_limit "${limit} * ${count} + 30")
      math(EXPR test_limit "${run_limit} + 30")
      add_test("${name}" ${BELVANTO_GROUP_EMULATOR} ${BELVANTO_GROUP_EXE} "--gtest_filter=${run}")
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${test_limit}
                           ENVIRONMENT "BELVANTO_TEST_CASE_LIMIT=${limit};BELVANTO_TEST_RUN_LIMIT=${run_limit}"
                           ${BELVANTO_GROUP_${group}_PROPERTIES})
    endforeach()
  endforeach()
endforeach()
