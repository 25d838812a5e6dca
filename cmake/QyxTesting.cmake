# qyx_add_gtest(NAME <target> SOURCES <files...> LIBS <libs...> [ENV <VAR=value...>] [LABELS <labels...>]
#               [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# Builds a GoogleTest executable and registers each of its tests with CTest. Every test program
# links the shared test helpers (tests/support, included as "tests/support/<name>.h").
function(qyx_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qyx_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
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
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# Tests that start a real device service share one lock: the service searches for its port from
# 1450 upward, and two of them at once would each see the other's port taken.
set(QYX_SERVICE_PORT_LOCK qyx_service_port_range)

# qyx_add_fuzzer(NAME <target> SOURCES <files...> [LIBS <libs...>] [INCLUDES <dirs...>]
#                [DEFINITIONS <defs...>] SEEDS <folder> [DICT <file>] [SECONDS <n>] [RUNS <n>])
# A libFuzzer target (clang only; nothing without QYX_FUZZ or with another compiler) and a test
# labelled "fuzz" that runs it for SECONDS (at most RUNS inputs) on a fresh copy of the seed
# corpus, so the source tree is never written. Every fuzzer joins the target `qyx_fuzzers`, which
# is all the fuzz tree builds.
function(qyx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS;DICT;SECONDS;RUNS" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT QYX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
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
