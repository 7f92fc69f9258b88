# One CTest entry per GoogleTest suite. A test binary under the sanitizers costs about a second
# of CPU and 400 MB to start, more than most of its tests; one process per suite pays that once
# per suite instead of once per test, while a suite still starts from a fresh process, so what
# one suite leaves behind in the process (environment, tool folder, signal dispositions) never
# reaches another. A failing entry prints the whole suite's run, whose "[  FAILED  ]" lines name
# the failing cases, each with its own output between its "[ RUN      ]" and its result.
#
#   tezmar_add_suite_tests(<target> [EXCLUDE <Suite.case>...] [ENVIRONMENT <VAR=value>...]
#                          [TIMEOUT <seconds>])
#
# EXCLUDE leaves cases out of their suite's entry (for those given an entry of their own); each
# must be a case of the binary, or its build fails. The suites are listed by running the binary
# after each link, as gtest_discover_tests does.
set(TEZMAR_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/suite_tests_list.cmake)

function(tezmar_add_suite_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "EXCLUDE;ENVIRONMENT")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(params_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_params.cmake")
  # Lists reach the lister through a file: their semicolons would not survive a command line.
  file(GENERATE OUTPUT "${params_file}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(ctest_file [==[${ctest_file}]==])
set(exclude [==[${ARG_EXCLUDE}]==])
set(environment [==[${ARG_ENVIRONMENT}]==])
set(timeout [==[${ARG_TIMEOUT}]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}" -D "PARAMS=${params_file}" -P "${TEZMAR_SUITE_LISTER}"
    VERBATIM)
  file(WRITE "${include_file}"
"if(EXISTS [==[${ctest_file}]==])
  include([==[${ctest_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
