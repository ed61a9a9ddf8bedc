# One place for the flags every target of the tree gets.

set(QV_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers)
# QV_WERROR turns every warning into an error; CI builds with it.
option(QV_WERROR "Treat warnings as errors" OFF)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

# The fuzz build instruments every library for libFuzzer's coverage feedback
# and for ASan/UBSan; only the fuzz programs link the fuzzer's main.
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  set(QV_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
elseif(QV_SANITIZE STREQUAL "")
  find_library(QV_JEMALLOC NAMES jemalloc REQUIRED)
  set(QV_SANITIZER_FLAGS "")
else()
  set(QV_SANITIZER_FLAGS -fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
# clang's UBSan also checks the type of every call through a function
# pointer; the libraries bound at run time (OpenSSL 1.0 and 1.1+, libcrypto)
# are called, and faked in the tests, through types of their own versions.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND QV_SANITIZER_FLAGS MATCHES "undefined")
  list(APPEND QV_SANITIZER_FLAGS -fno-sanitize=function)
endif()

# Every program allocates through jemalloc with the product's built-in options,
# except under sanitizers, which bring their own allocator.
# Object files go straight into each program: an archive member that only
# overrides a symbol would not be pulled in.
set(QV_PROGRAM_OBJECTS $<TARGET_OBJECTS:qv_operator_new>)
add_library(qv_allocator INTERFACE)
if(QV_SANITIZER_FLAGS STREQUAL "")
  add_library(qv_jemalloc_conf OBJECT ${CMAKE_SOURCE_DIR}/runtime/base/jemalloc_conf.c)
  list(APPEND QV_PROGRAM_OBJECTS $<TARGET_OBJECTS:qv_jemalloc_conf>)
  target_link_libraries(qv_allocator INTERFACE ${QV_JEMALLOC})
  target_compile_definitions(qv_allocator INTERFACE QV_WITH_JEMALLOC=1)
endif()

function(qv_apply_flags target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${QV_SANITIZER_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# qv_add_library(name SOURCES ... [DEPS ...])
function(qv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qv_apply_flags(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qv_add_executable(name [PROGRAM] SOURCES ... [DEPS ...]): PROGRAM, one of
# the programs the product installs, linked with link-time optimisation
# where QV_LTO is on.
function(qv_add_executable name)
  cmake_parse_arguments(ARG "PROGRAM" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${QV_PROGRAM_OBJECTS})
  qv_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_runtime qv_allocator)
  if(ARG_PROGRAM AND QV_LTO)
    set_target_properties(${name} PROPERTIES QV_PROGRAM ON)
    target_link_options(${name} PRIVATE -flto=auto)
  endif()
endfunction()

# qv_test_paths(target INTERFACE|PRIVATE NAME VALUE [NAME VALUE ...]): the
# target (and, for INTERFACE, what links it) sees each NAME as a macro that
# gives its path, VALUE (generator expressions allowed), at run time. The
# values live in one generated source of the build's own, so the objects
# that use them do not hold the clone's folder (runtime/testing/test_paths.h).
# A name has one value in the whole build.
add_library(qv_test_paths STATIC ${CMAKE_BINARY_DIR}/qv_test_paths.cpp)
set_source_files_properties(${CMAKE_BINARY_DIR}/qv_test_paths.cpp PROPERTIES GENERATED TRUE)
function(qv_test_paths target scope)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "qv_test_paths(${target}): NAME VALUE pairs expected")
  endif()
  while(pairs)
    list(POP_FRONT pairs name value)
    get_property(known GLOBAL PROPERTY QV_TEST_PATH_${name})
    if(known AND NOT known STREQUAL value)
      message(FATAL_ERROR "qv_test_paths: ${name} is ${known} elsewhere, not ${value}")
    endif()
    if(NOT known)
      set_property(GLOBAL PROPERTY QV_TEST_PATH_${name} "${value}")
      set_property(GLOBAL APPEND PROPERTY QV_TEST_PATH_NAMES ${name})
    endif()
    target_compile_definitions(${target} ${scope} "${name}=QvTestPath(\"${name}\")")
  endwhile()
  # A test program's precompiled header holds the declaration already, and
  # must come first for gcc to take it.
  target_compile_options(${target} ${scope}
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_TEST_PCH>>>:-include${CMAKE_SOURCE_DIR}/runtime/testing/test_paths.h>")
  target_link_libraries(${target} ${scope} qv_test_paths)
endfunction()

# Writes qv_test_paths.cpp; called once at the end of the top-level
# configuration, when every path is known.
function(qv_write_test_paths)
  get_property(names GLOBAL PROPERTY QV_TEST_PATH_NAMES)
  set(rows "")
  foreach(name IN LISTS names)
    get_property(value GLOBAL PROPERTY QV_TEST_PATH_${name})
    string(APPEND rows "    {\"${name}\", \"${value}\"},\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qv_test_paths.cpp CONTENT
"// Generated by the build: the paths of runtime/testing/test_paths.h.
#include <cstring>

namespace {
struct TestPath {
    const char *Name;
    const char *Value;
};
const TestPath kPaths[] = {
${rows}    {nullptr, nullptr},
};
} // namespace

extern \"C\" const char *QvTestPath(const char *name)
{
    for (const TestPath *path = kPaths; path->Name != nullptr; ++path) {
        if (strcmp(path->Name, name) == 0) {
            return path->Value;
        }
    }
    return \"\";
}
")
endfunction()

# qv_add_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds]
#             [KERNEL_CASES gtest-filter] [KERNEL_ALONE cases]
#             [SLOW_CASES gtest-filter])
# Each test case becomes its own CTest entry so ctest -j spreads them. Every
# entry runs under a time-out, so a hang fails instead of holding the run:
# 120 s by default, 900 s for tests labelled slow, or TIMEOUT. The cases that
# KERNEL_CASES matches need root or a kernel facility and are labelled
# kernel;root on top of LABELS, so `ctest -LE kernel` leaves them out; they
# run one entry per test suite and get at least 300 s, as they wait on the
# whole host's activity through real rings (drained slowly under a
# sanitizer). KERNEL_ALONE names kernel cases (A:B) that keep an entry of
# their own, for properties of their own. Those SLOW_CASES matches are
# labelled slow and get the slow time-out.
# In the plain build every test program carries the thread mark
# (runtime/testing/thread_mark.cpp), by which the ThreadSanitizer stage's
# label is checked; sanitizers wrap pthread_create themselves.
if(QV_SANITIZER_FLAGS STREQUAL "")
  add_library(qv_thread_mark OBJECT ${CMAKE_SOURCE_DIR}/runtime/testing/thread_mark.cpp)
  qv_apply_flags(qv_thread_mark)
  set(QV_TEST_OBJECTS $<TARGET_OBJECTS:qv_thread_mark>)
else()
  set(QV_TEST_OBJECTS "")
endif()
# GoogleTest's header is compiled once per tree (gcc's .gch) and every test
# program's sources start from it: parsing it was a good part of each test
# object's compile time. The owner below carries exactly the test programs'
# flags, as gcc takes a precompiled header only into compiles whose options
# match it. The compiler cache needs to be told a precompiled header is in
# play (QV_TEST_CCACHE_LAUNCHER). gcc only: clang's precompiled header names
# its header by absolute path and refuses to load where that file is
# missing, so one that the compiler cache kept from a build in another
# folder stops the build. QV_TEST_PCH=OFF compiles every test source as it
# stands.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(QV_TEST_PCH "Precompile GoogleTest's header for the test programs (gcc)" ON)
else()
  set(QV_TEST_PCH OFF)
endif()
# -pthread on every test source: libraries such as RE2 bring it (it defines
# _REENTRANT), and gcc takes the header only into compiles that match it.
set(QV_TEST_FLAGS -g1 -pthread)
# gcc before 13 drops the "#pragma GCC diagnostic" regions of a precompiled
# header, among them libstdc++'s own silencing of these middle-end warnings
# on its string copies: without it every `std::string&& + "..."` in a test
# is reported as out of bounds.
if(QV_TEST_PCH AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QV_TEST_FLAGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(QV_CCACHE)
  set(QV_TEST_CCACHE_LAUNCHER ${QV_CCACHE_LAUNCHER})
  list(INSERT QV_TEST_CCACHE_LAUNCHER 3 CCACHE_SLOPPINESS=pch_defines,time_macros)
endif()
if(QV_TEST_PCH)
  # A C source too: a test program with C sources takes the C header (empty)
  # from the same owner.
  foreach(ext IN ITEMS cpp c)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qv_test_pch.${ext}
         CONTENT "// The owner of the test programs' precompiled header.\n")
  endforeach()
  add_library(qv_test_pch OBJECT ${CMAKE_BINARY_DIR}/qv_test_pch.cpp ${CMAKE_BINARY_DIR}/qv_test_pch.c)
  qv_apply_flags(qv_test_pch)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_FLAGS})
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(qv_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                            <runtime/testing/test_paths.h>)
  if(QV_CCACHE)
    set_target_properties(qv_test_pch PROPERTIES C_COMPILER_LAUNCHER "${QV_TEST_CCACHE_LAUNCHER}"
                                                 CXX_COMPILER_LAUNCHER "${QV_TEST_CCACHE_LAUNCHER}")
  endif()
endif()
set(QV_TEST_TIMEOUT 120)
set(QV_KERNEL_TEST_TIMEOUT 300)
set(QV_SLOW_TEST_TIMEOUT 900)
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;KERNEL_CASES;KERNEL_ALONE;SLOW_CASES" "SOURCES;DEPS;LABELS" ${ARGN})
  qv_add_executable(${name} SOURCES ${ARG_SOURCES} ${QV_TEST_OBJECTS}
                    DEPS ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS})
  # A test's own sources carry line tables only: enough for every failure's
  # and sanitizer report's file and line, and the bulk of a test build's
  # compile time is the debug information of gtest's expanded macros.
  target_compile_options(${name} PRIVATE ${QV_TEST_FLAGS})
  if(QV_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
    set_target_properties(${name} PROPERTIES QV_TEST_PCH ON)
    if(QV_CCACHE)
      set_target_properties(${name} PROPERTIES C_COMPILER_LAUNCHER "${QV_TEST_CCACHE_LAUNCHER}"
                                               CXX_COMPILER_LAUNCHER "${QV_TEST_CCACHE_LAUNCHER}")
    endif()
  endif()
  # The ThreadSanitizer tree runs only the tests labelled concurrency, so it
  # builds only those (the others stay defined, as CMake code elsewhere names
  # them, but are neither built nor listed).
  if(QV_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set(timeout ${QV_TEST_TIMEOUT})
  if("slow" IN_LIST ARG_LABELS)
    set(timeout ${QV_SLOW_TEST_TIMEOUT})
  endif()
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  # The ordinary cases are all but the selected ones (a filter of the form
  # "-A:B" leaves A and B out).
  set(selected "")
  foreach(cases IN ITEMS "${ARG_KERNEL_CASES}" "${ARG_SLOW_CASES}")
    if(cases)
      if(selected)
        string(APPEND selected ":")
      endif()
      string(APPEND selected "${cases}")
    endif()
  endforeach()
  if(selected)
    _qv_discover_tests(${name} ${name}_TESTS "-${selected}" ${timeout} "${ARG_LABELS}")
  else()
    _qv_discover_tests(${name} ${name}_TESTS "" ${timeout} "${ARG_LABELS}")
  endif()
  if(ARG_KERNEL_CASES)
    set(labels ${ARG_LABELS} kernel root)
    list(REMOVE_DUPLICATES labels)
    set(kernel_timeout ${timeout})
    if(kernel_timeout LESS QV_KERNEL_TEST_TIMEOUT)
      set(kernel_timeout ${QV_KERNEL_TEST_TIMEOUT})
    endif()
    _qv_kernel_suites(${name} ${name}_KERNEL_TESTS "${ARG_KERNEL_CASES}" ${kernel_timeout} "${labels}"
                      "${ARG_KERNEL_ALONE}")
  endif()
  if(ARG_SLOW_CASES)
    set(labels ${ARG_LABELS} slow)
    list(REMOVE_DUPLICATES labels)
    _qv_discover_tests(${name} ${name}_SLOW_TESTS "${ARG_SLOW_CASES}" ${QV_SLOW_TEST_TIMEOUT} "${labels}")
  endif()
endfunction()

# Discovered tests get their properties from a script that runs after
# discovery: a list of labels cannot travel through the discovery script.
function(_qv_discover_tests target list_var filter timeout labels)
  if(filter)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_LIST ${list_var} TEST_FILTER "${filter}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_LIST ${list_var})
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${list_var}_properties.cmake)
  file(WRITE ${props_file}
    "if(${list_var})\n"
    "  set_tests_properties(\${${list_var}} PROPERTIES TIMEOUT ${timeout} LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# The kernel cases become one CTest entry per test suite ("Suite.*"), listed
# after each build of the program by cmake/KernelSuites.cmake: a suite's cases
# share one process, so its fixture loads the eBPF programs once. The entry's
# time-out is the kernel one plus QV_KERNEL_CASE_TIMEOUT per further case.
set(QV_KERNEL_CASE_TIMEOUT 60)
function(_qv_kernel_suites target list_var filter timeout labels alone)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${list_var}.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${out}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DFILTER=${filter}" -DOUT=${out}
            -DLIST=${list_var} -DTIMEOUT=${timeout} -DCASE_TIMEOUT=${QV_KERNEL_CASE_TIMEOUT}
            "-DLABELS=${labels}" -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} "-DALONE=${alone}"
            -P ${CMAKE_SOURCE_DIR}/cmake/KernelSuites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${list_var}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${out}]==])\n"
    "  include([==[${out}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qv_kernel_cases_take_a_sensor(target ...): the kernel cases of these tests
# load every program and see the whole host, so each takes one of the
# "sensors" slots of cmake/ctest-resources.json: with several at once, each
# one's rings and queues fill with the others' activity and their start-ups
# share the verifier's CPU time.
function(qv_kernel_cases_take_a_sensor)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${ARGV0}_sensors.cmake)
  file(WRITE ${include_file} "")
  foreach(target IN LISTS ARGN)
    file(APPEND ${include_file}
      "if(${target}_KERNEL_TESTS)\n"
      "  set_tests_properties(\${${target}_KERNEL_TESTS} PROPERTIES RESOURCE_GROUPS sensors:1)\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qv_add_checks(): a library folder's tests/, and its fuzz/ (when it has
# one) in the fuzz build.
macro(qv_add_checks)
  add_subdirectory(tests)
  if(QV_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
    add_subdirectory(fuzz)
  endif()
endmacro()

# qv_add_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer program. Its seed
# corpus is corpus/<name>/ and its dictionary <name>.dict beside the harness;
# `make fuzz-run` finds the programs through the list written below.
function(qv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qv_add_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dict "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  endif()
  # One line per fuzzer: program, seed corpus, dictionary (or nothing).
  set_property(GLOBAL APPEND PROPERTY QV_FUZZERS
    "$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\t${dict}")
endfunction()

# Writes the list of fuzzers that `make fuzz-run` runs; called once at the end
# of the top-level configuration.
function(qv_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY QV_FUZZERS)
  list(JOIN fuzzers "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.tsv CONTENT "${text}\n")
endfunction()
