# Test programs with tests that only the plain tree runs; the plain tree builds them beside what
# users run (scripts/build.sh).
add_custom_target(qyx_plain_tests)

# qyx_add_gtest(NAME <target> SOURCES <files...> LIBS <libs...> [ENV <VAR=value...>] [LABELS <labels...>]
#               [TIMEOUT <seconds>] [RESOURCE_LOCK <name>] [PLAIN <gtest filter>])
# Builds a GoogleTest executable and registers each of its tests with CTest. Every test program
# links the shared test helpers (tests/support, included as "tests/support/<name>.h").
# PLAIN names the tests (a --gtest_filter, "Suite.Name:Suite.*") that bound wall-clock time: they
# are labelled "plain" instead, so only the plain tree runs them, where the sanitizers do not
# slow the program down several times over.
function(qyx_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK;PLAIN" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qyx_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The sanitizer tree compiles the test programs' own sources unoptimised: instrumented at -O1
  # they took most of its build time, and at -O0 they compile in about 60 % of it. The libraries
  # and programs under test keep -O1.
  if(QYX_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  if(QYX_PCH)
    target_precompile_headers(${T_NAME} REUSE_FROM qyx_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Environment goes through `cmake -E env` as the test launcher: a list-valued ENVIRONMENT
  # property does not survive gtest_discover_tests' argument flattening.
  if(T_ENV)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${T_ENV}")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list-valued properties, so a test carries its first label only.
  if(T_LABELS)
    list(GET T_LABELS 0 label)
    list(APPEND props LABELS ${label})
    if(label STREQUAL "plain")
      add_dependencies(qyx_plain_tests ${T_NAME})
    endif()
  endif()
  set(lock "")
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(NOT T_PLAIN)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES ${props} ${lock})
    return()
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${T_PLAIN}" PROPERTIES ${props} ${lock})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 TEST_FILTER "${T_PLAIN}"
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS plain ${lock})
  add_dependencies(qyx_plain_tests ${T_NAME})
endfunction()

# qyx_test_needs(<name> [TARGETS <targets...>] [FILES <paths...>] [PROGRAMS <names...>]
#                [LABELS <labels...>])
# Whether the test <name> has what it needs here: each target built in this tree, each file
# present, each program found in PATH (its path in QYX_PROGRAM_<NAME>, e.g. QYX_PROGRAM_NODE).
# Sets QYX_TEST_NEEDS_MET in the caller. When something is missing, a stand-in test
# "<name>.needs" (with LABELS, so the tree that would have run the test runs it) names what: it
# fails under CI (CI set and not empty), which installs and builds everything, so the missing
# coverage shows; elsewhere it reports itself skipped.
function(qyx_test_needs name)
  cmake_parse_arguments(N "" "" "TARGETS;FILES;PROGRAMS;LABELS" ${ARGN})
  set(missing "")
  foreach(target ${N_TARGETS})
    if(NOT TARGET ${target})
      list(APPEND missing "target ${target}")
    endif()
  endforeach()
  foreach(file ${N_FILES})
    if(NOT EXISTS ${file})
      list(APPEND missing "file ${file}")
    endif()
  endforeach()
  foreach(program ${N_PROGRAMS})
    string(TOUPPER ${program} var)
    string(MAKE_C_IDENTIFIER ${var} var)
    find_program(QYX_PROGRAM_${var} ${program})
    if(NOT QYX_PROGRAM_${var})
      list(APPEND missing "program ${program}")
    endif()
  endforeach()
  if(NOT missing)
    set(QYX_TEST_NEEDS_MET TRUE PARENT_SCOPE)
    return()
  endif()
  set(QYX_TEST_NEEDS_MET FALSE PARENT_SCOPE)
  list(JOIN missing ", " missing)
  message(STATUS "${name} is left out: missing ${missing}")
  add_test(NAME ${name}.needs
           COMMAND sh -c [=[if [ -n "$CI" ]; then echo "$1: missing $2 (CI is set: everything a test needs must be here)"; exit 1; fi
echo "$1 skipped: missing $2"; exit 77]=] sh ${name} "${missing}")
  set_tests_properties(${name}.needs PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 10)
  if(N_LABELS)
    set_tests_properties(${name}.needs PROPERTIES LABELS "${N_LABELS}")
  endif()
endfunction()

# Tests that start a real device service share one lock: the service searches for its port from
# 1450 upward, and two of them at once would each see the other's port taken.
set(QYX_SERVICE_PORT_LOCK qyx_service_port_range)

# qyx_add_fuzzer(NAME <target> SOURCES <files...> [LIBS <libs...>] [INCLUDES <dirs...>]
#                [DEFINITIONS <defs...>] [DICT <file>] [SECONDS <n>] [RUNS <n>])
# A libFuzzer target (clang only; nothing without QYX_FUZZ or with another compiler) and a test
# labelled "fuzz" that runs it for SECONDS (at most RUNS inputs) on a fresh copy of the seed
# corpus, so the source tree is never written. Every fuzzer joins the target `qyx_fuzzers`, which
# is all the fuzz tree builds. Each module keeps its fuzz targets in fuzz/; a target's seeds are
# the files of fuzz/corpus/<target>/ beside the calling CMakeLists.txt.
function(qyx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;DICT;SECONDS;RUNS" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT QYX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qyx_add_fuzzer(${F_NAME}): unknown arguments ${F_UNPARSED_ARGUMENTS}")
  endif()
  set(F_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  file(GLOB seed_files ${F_SEEDS}/*)
  if(NOT seed_files)
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seeds in ${F_SEEDS}")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${QYX_FUZZ_SECONDS})
  endif()
  if(NOT F_RUNS)
    set(F_RUNS -1)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINITIONS})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(qyx_fuzzers ${F_NAME})
  add_test(NAME ${F_NAME}
           COMMAND ${CMAKE_COMMAND}
                   -DFUZZER=$<TARGET_FILE:${F_NAME}>
                   -DSEEDS=${F_SEEDS}
                   -DDICT=${F_DICT}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-work
                   -DSECONDS=${F_SECONDS}
                   -DRUNS=${F_RUNS}
                   -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  math(EXPR timeout "${F_SECONDS} + 100")
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()

if(QYX_FUZZ)
  set(QYX_FUZZ_SECONDS 20 CACHE STRING "How long each fuzzer runs as a test")
  add_custom_target(qyx_fuzzers)
endif()

# qyx_add_e2e_test(NAME <target> SOURCES <files...> [LIBS <libs...>] [NEEDS <targets...>]
#                  [LABELS <labels...>] [TIMEOUT <seconds>] [DEFINITIONS <defs...>] [PLAIN <filter>])
# A test program that runs the real qyx-service against the real devsim daemon on a private bus:
# it needs both and the notification test helpers (and NEEDS), is built after them, knows their
# paths (QYX_SERVICE_BIN, DEVSIM_BIN), links the end-to-end fixture when the tree has one, and
# holds the service port lock. LABELS defaults to e2e, TIMEOUT to 60.
function(qyx_add_e2e_test)
  cmake_parse_arguments(E "" "NAME;TIMEOUT;PLAIN" "SOURCES;LIBS;NEEDS;LABELS;DEFINITIONS" ${ARGN})
  if(NOT E_LABELS)
    set(E_LABELS e2e)
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 60)
  endif()
  qyx_test_needs(${E_NAME} TARGETS qyx-service devsim platform_notify_testing ${E_NEEDS} LABELS ${E_LABELS})
  if(NOT QYX_TEST_NEEDS_MET)
    return()
  endif()
  set(plain "")
  if(E_PLAIN)
    set(plain PLAIN "${E_PLAIN}")
  endif()
  set(fixture "")
  if(TARGET qyx_e2e_fixture)
    set(fixture qyx_e2e_fixture)
  endif()
  qyx_add_gtest(NAME ${E_NAME}
    SOURCES ${E_SOURCES}
    LIBS ${fixture} platform_notify platform_notify_testing qyx::httplib nlohmann_json::nlohmann_json ${E_LIBS}
    LABELS ${E_LABELS}
    TIMEOUT ${E_TIMEOUT}
    RESOURCE_LOCK ${QYX_SERVICE_PORT_LOCK}
    ${plain})
  target_compile_definitions(${E_NAME} PRIVATE
    QYX_SERVICE_BIN="$<TARGET_FILE:qyx-service>" DEVSIM_BIN="$<TARGET_FILE:devsim>" ${E_DEFINITIONS})
  add_dependencies(${E_NAME} qyx-service devsim ${E_NEEDS})
endfunction()
