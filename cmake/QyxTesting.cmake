# qyx_add_gtest(NAME <target> SOURCES <files...> LIBS <libs...> [ENV <VAR=value...>] [LABELS <labels...>]
#               [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# Builds a GoogleTest executable and registers each of its tests with CTest.
function(qyx_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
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
