# Run by CTest (through the include file each test executable registers) whenever the executable is newer
# than its list: asks the executable for its tests and adds one CTest test per GoogleTest suite, run as
# `<exe> --gtest_filter=<Suite>.*`.
#
# A process per suite rather than per test: an instrumented test executable needs most of a second of
# processor time just to start, which over a thousand tests costs more than many of the tests themselves.
# Each suite's fixture (a panel, a client) still starts once per test or per suite as it chooses.
#
# The executables whose tests each start whole clients (SUITE_EACH_TEST) keep a process per test: their
# start-up is small beside the test, and a client left behind by one test cannot slow the next.
#
# Inputs: SUITE_EXE, SUITE_WORKDIR, SUITE_ENV (a list of NAME=value), SUITE_WEIGHT (relative cost of one
# test of this executable, so the longest start first on a clean checkout), SUITE_EACH_TEST, SUITE_OUT.

set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(
  COMMAND "${SUITE_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${SUITE_WORKDIR}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE "${SUITE_OUT}")
  message(FATAL_ERROR "Listing the tests of ${SUITE_EXE} failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing's comments (a parameter's value) may hold anything, semicolons included: drop them first.
string(REGEX REPLACE "[ \t]*#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
set(suite "")
set(entries "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_" AND NOT suite MATCHES "/DISABLED_")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    else()
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)$")
    set(test "${CMAKE_MATCH_1}")  # the next MATCHES clears the match
    if(NOT test MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      list(APPEND entries "${suite}.${test}")
    endif()
  endif()
endforeach()

set(script "")
macro(add_entry name filter n)
  # Every test keeps the limit it had alone (the runner's 300 s); a suite gets that for each of its tests.
  math(EXPR limit "300 * ${n}")
  math(EXPR cost "${n} * ${SUITE_WEIGHT}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${SUITE_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${SUITE_WORKDIR}]==]"
    " TIMEOUT ${limit} COST ${cost} ENVIRONMENT [==[${SUITE_ENV}]==]"
    # A filter that selects nothing passes in GoogleTest; here it is a listing gone wrong.
    " FAIL_REGULAR_EXPRESSION [==[Running 0 tests]==])\n")
endmacro()
if(SUITE_EACH_TEST)
  foreach(entry IN LISTS entries)
    add_entry("${entry}" "${entry}" 1)
  endforeach()
else()
  foreach(suite IN LISTS suites)
    if(count_${suite} GREATER 0)
      add_entry("${suite}" "${suite}.*" ${count_${suite}})
    endif()
  endforeach()
endif()
file(WRITE "${SUITE_OUT}" "${script}")
