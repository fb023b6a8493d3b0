# Run after a test executable is built (see gtest_suites.cmake): writes OUTPUT, the ctest entries
# of its suites from `EXECUTABLE --gtest_list_tests`: one per suite, and one per parameter of a
# parameterised suite ("Prefix/Suite/param"), whose tests share that parameter's servers.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

set(entries "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.", maybe with a comment);
  # their tests follow, indented ("  Name" or "  Name/param  # GetParam() = ...").
  if(line MATCHES "^([^ #]+)\\.")
    set(suite ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  [^ /]+/([^ ]+)")
    list(APPEND entries "${suite}/${CMAKE_MATCH_1}|${suite}.*/${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  [^ ]")
    list(APPEND entries "${suite}|${suite}.*")
  endif()
endforeach()
list(REMOVE_DUPLICATES entries)

set(script "")
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  set(cost 0)
  if(name IN_LIST LONG)
    set(cost 1)
  endif()
  string(APPEND script
    "add_test([==[${name}]==] \"${EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} COST ${cost}")
  if(ENVIRONMENT)
    string(APPEND script " ENVIRONMENT [==[${ENVIRONMENT}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE ${OUTPUT} "${script}")
