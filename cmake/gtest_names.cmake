# Included by the scripts that read a GoogleTest binary's tests (suite_tests_list.cmake,
# tests/window/check_parts.cmake), in script mode.
#
#   tezmar_gtest_names(<out> <executable> <filter>)
#
# Sets <out> to the full names ("Suite.case", "Prefix/Suite.case/param") of the tests <filter>
# selects, in the binary's order; a binary that cannot list them ends the script.
function(tezmar_gtest_names out executable filter)
  execute_process(COMMAND "${executable}" --gtest_list_tests "--gtest_filter=${filter}"
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${executable} under ${filter} failed (${result}):\n${output}\n${errors}")
  endif()
  # Only names matter: drop gtest's "# TypeParam = ..." and "# GetParam() = ..." notes, whose
  # printed values may hold anything, before the text becomes a CMake list.
  string(REGEX REPLACE "  #[^\n]*" "" output "${output}")
  string(REGEX REPLACE "[][;\\\\]" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
