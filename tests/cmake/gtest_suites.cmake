# add_gtest_suites(TARGET LABEL label TIMEOUT seconds [ENVIRONMENT var=value] [LONG suite...])
#
# Registers one ctest entry per GoogleTest suite of TARGET (listed after each build), running that
# suite's tests in one process: a suite can then start its servers once for all of its tests.
# A parameterised suite gets one entry per parameter. A failing entry's output names the failed
# tests. The LONG suites start first when entries run in parallel.
function(add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;TIMEOUT;ENVIRONMENT" "LONG")
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${base}.cmake
      -D LABEL=${arg_LABEL} -D TIMEOUT=${arg_TIMEOUT} "-D ENVIRONMENT=${arg_ENVIRONMENT}" "-D LONG=${arg_LONG}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/list_gtest_suites.cmake
    BYPRODUCTS ${base}.cmake
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${base}.cmake\")\n"
    "  include(\"${base}.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
