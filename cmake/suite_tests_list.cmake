# Run by tezmar_add_suite_tests after each link: lists the binary's suites and writes one CTest
# entry per suite. Inputs come from the file named by PARAMS.
cmake_minimum_required(VERSION 3.25)
include("${PARAMS}")

execute_process(COMMAND "${executable}" --gtest_list_tests
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${executable} failed (${result}):\n${output}\n${errors}")
endif()

# Only names matter: drop gtest's "# TypeParam = ..." and "# GetParam() = ..." notes, whose
# printed values may hold anything, before the text becomes a CMake list.
string(REGEX REPLACE "  #[^\n]*" "" output "${output}")
string(REGEX REPLACE "[][;\\\\]" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")

set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
    set(left_out_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    if("${suite}.${CMAKE_MATCH_1}" IN_LIST exclude)
      list(APPEND left_out_${suite} "${suite}.${CMAKE_MATCH_1}")
    else()
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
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
