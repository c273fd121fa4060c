# Run by ctest with test_binary set (see test_suites.cmake): registers one test per suite
# that the GoogleTest binary lists. Suite lines are the unindented ones ending in a dot
# ("Sizes/SolveCholesky." or "Typed.  # TypeParam = int"); gtest_main's own first line
# is not one of them.
execute_process(COMMAND ${test_binary} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # A binary that cannot list its tests shows as a failing test, not as an empty suite.
  add_test(list_test_suites ${test_binary} --gtest_list_tests)
  return()
endif()
string(REGEX MATCHALL "\n[^ \n]+\\." suite_lines "\n${listing}")
foreach(line IN LISTS suite_lines)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${line}")
  # Brief: on failure ctest shows the failing tests, not every passing one.
  add_test(${suite} ${test_binary} --gtest_filter=${suite}.* --gtest_brief=1)
  # A hung test fails its suite instead of holding the run.
  set_tests_properties(${suite} PROPERTIES TIMEOUT 900)
endforeach()
