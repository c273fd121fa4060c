# One ctest test per GoogleTest suite of a test binary. A process per test (what
# gtest_discover_tests registers) costs more than most of the tests themselves; a process
# per suite costs about what the binary does run once, and keeps `ctest -R` and `ctest -j`
# useful. The suites are listed from the binary when ctest runs, so that building it
# runs nothing.
function(corvalin_add_test_suites target)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  # One generated file per configuration (the binary's path differs between them).
  file(GENERATE OUTPUT ${base}-$<CONFIG>.cmake CONTENT
    "set(test_binary [==[$<TARGET_FILE:${target}>]==])\ninclude([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/list_test_suites.cmake]==])\n")
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    file(WRITE ${base}.cmake "include(\"${base}-\${CTEST_CONFIGURATION_TYPE}.cmake\")\n")
  else()
    file(WRITE ${base}.cmake "include([==[${base}-${CMAKE_BUILD_TYPE}.cmake]==])\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}.cmake)
endfunction()
