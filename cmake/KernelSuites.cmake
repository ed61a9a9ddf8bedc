# Run after a test program is built: lists its kernel cases (FILTER) and
# writes OUT, a CTest file with one entry per test suite. A suite's cases run
# in one process, so its fixture loads and attaches the eBPF programs once
# for all of them instead of once per case.
#
# -DPROGRAM= -DFILTER= -DOUT= -DLIST= (the variable that collects the entry
# names) -DTIMEOUT= (a suite of one case; each further case adds
# CASE_TIMEOUT) -DCASE_TIMEOUT= -DLABELS= -DWORKDIR= -DALONE= (cases, separated
# by ":", that get an entry of their own under their own name)

cmake_policy(VERSION 3.25)

execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=${FILTER}"
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc
  TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${PROGRAM} failed (${rc}):\n${listing}")
endif()

string(REPLACE ":" ";" alone "${ALONE}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
set(alone_found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(cases_${key} "")
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if("${suite}.${CMAKE_MATCH_1}" IN_LIST alone)
      list(APPEND alone_found "${suite}.${CMAKE_MATCH_1}")
    else()
      list(APPEND cases_${key} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()

set(text "set(${LIST} \"\")\n")
foreach(case IN LISTS alone_found)
  string(APPEND text
    "add_test([==[${case}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${case}]==])\n"
    "set_tests_properties([==[${case}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "TIMEOUT ${TIMEOUT} LABELS [==[${LABELS}]==])\n"
    "list(APPEND ${LIST} [==[${case}]==])\n")
endforeach()
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} count)
  if(count EQUAL 0)
    continue()
  endif()
  list(JOIN cases_${key} ":" filter)
  math(EXPR timeout "${TIMEOUT} + (${count} - 1) * ${CASE_TIMEOUT}")
  set(name "${suite}.*")
  string(APPEND text
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "TIMEOUT ${timeout} LABELS [==[${LABELS}]==])\n"
    "list(APPEND ${LIST} [==[${name}]==])\n")
endforeach()
file(WRITE ${OUT} "${text}")
