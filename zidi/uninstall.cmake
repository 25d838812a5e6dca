# The uninstall of the gear menu: the fixed list of the user's data, its removal without following
# links, the stop of a framework this program started (recorded by zidi_core's launcher). The
# program calls it through UninstallHost.

# libFuzzer target for the plan made from the environment (the fuzz tree builds nothing else here).
if(QYX_FUZZ)
  qyx_add_fuzzer(NAME zidi_uninstall_targets_fuzz
    SOURCES fuzz/uninstall_targets_fuzz.cpp UninstallTargets.cpp
    INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}
    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/uninstall_corpus)
  return()
endif()

if(NOT TARGET zidi_core)
  message(STATUS "zidi: battery records and the framework client are not built; uninstall skipped")
  return()
endif()

add_library(zidi_uninstall STATIC
  Uninstall.cpp
  UninstallTargets.cpp
  RemoveTree.cpp
  FrameworkStop.cpp)
target_include_directories(zidi_uninstall PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(zidi_uninstall PUBLIC zidi_core shared_library Threads::Threads)
list(APPEND ZIDI_LIBS zidi_uninstall)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # Runs the uninstall in a process of its own, as the program does, for the tests that watch a
  # real process (its exits, the programs it starts, mounts in a mount namespace of its own).
  add_executable(zidi-uninstall-probe tests/uninstall_probe.cpp)
  target_link_libraries(zidi-uninstall-probe PRIVATE zidi_uninstall)
  set_target_properties(zidi-uninstall-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  qyx_add_gtest(NAME zidi_uninstall_tests
    SOURCES
      tests/uninstall_targets_test.cpp
      tests/remove_tree_test.cpp
      tests/framework_stop_test.cpp
      tests/uninstall_test.cpp
    LIBS zidi_uninstall qyxlib_service
    LABELS zidi_uninstall
    TIMEOUT 120)
  target_compile_definitions(zidi_uninstall_tests PRIVATE
    ZIDI_UNINSTALL_PROBE="$<TARGET_FILE:zidi-uninstall-probe>")
  add_dependencies(zidi_uninstall_tests zidi-uninstall-probe)
endif()
