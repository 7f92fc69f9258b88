# Run by tezmar_add_suite_tests after each link: lists the binary's suites and writes one CTest
# entry per suite. Inputs come from the file named by PARAMS.
cmake_minimum_required(VERSION 3.25)
include("${PARAMS}")

include("${CMAKE_CURRENT_LIST_DIR}/gtest_names.cmake")
tezmar_gtest_names(names "${executable}" "*")

# A case left out for an entry of its own runs there under a filter of its exact name, which
# passes with no test run once the case is renamed or gone: such a binary fails its build, and
# without this file its CTest entries fail too (see tezmar_add_suite_tests).
set(missing "")
foreach(name IN LISTS exclude)
  if(NOT name IN_LIST names)
    list(APPEND missing "${name}")
  endif()
endforeach()
if(missing)
  file(REMOVE "${ctest_file}")
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${executable} has no case ${missing}, which has a CTest entry of its own")
endif()

# A suite's cases follow one another in the listing; its name is what stands before the first
# ".", which no suite's or case's own name holds.
set(suites "")
set(suite "")
foreach(name IN LISTS names)
  string(FIND "${name}" "." dot)
  string(SUBSTRING "${name}" 0 ${dot} next)
  if(NOT next STREQUAL suite)
    set(suite "${next}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
    set(left_out_${suite} "")
  endif()
  if(name IN_LIST exclude)
    list(APPEND left_out_${suite} "${name}")
  else()
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  set(filter "${suite}.*")
  if(left_out_${suite})
    list(JOIN left_out_${suite} ":" left_out)
    string(APPEND filter "-${left_out}")
  endif()
  string(APPEND script "add_test([==[${suite}]==] [==[${executable}]==] [==[--gtest_filter=${filter}]==])\n")
  # A suite with more cases tends to run longer: on a fresh tree, where CTest has no times of its
  # own yet, the larger suites start first instead of trailing at the end.
  set(properties "COST ${cases_${suite}}")
  if(environment)
    string(APPEND properties " ENVIRONMENT [==[${environment}]==]")
  endif()
  if(timeout)
    string(APPEND properties " TIMEOUT ${timeout}")
  endif()
  string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES ${properties})\n")
endforeach()
file(WRITE "${ctest_file}" "${script}")
