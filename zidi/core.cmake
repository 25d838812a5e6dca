# Battery records, user notifications by identifier and the framework hub client (zidi_core).
# The fuzz tree builds only the hub-message fuzzer, which needs no Qt.
if(QYX_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  return()
endif()

add_library(zidi_core STATIC
  FrameworkMessage.cpp
  UserNotificationCenter.cpp
  Model/DevicePowerRawData.cpp
  Model/DevicePower.cpp
  Menu/DevicePowerManager.cpp
  FrameworkPidFile.cpp
  FrameworkController.cpp)
target_include_directories(zidi_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(zidi_core PUBLIC
  shared_library platform_desktop platform_process qyxlib_service
  Qt6::Core Qt6::WebSockets nlohmann_json::nlohmann_json Threads::Threads)
set_target_properties(zidi_core PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
list(APPEND ZIDI_LIBS zidi_core)

# build/bin/vesk_framework: the web framework beside the program in a build tree, which becomes the
# Node stand-in (tools/web-framework). Not installed.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND "tools/web-framework" IN_LIST QYX_ALL_MODULES)
  add_executable(vesk_framework tools/vesk_framework.cpp)
  target_compile_definitions(vesk_framework PRIVATE
    VESK_NODE="${NODE_EXECUTABLE}"
    VESK_FRAMEWORK_SERVER="${PROJECT_SOURCE_DIR}/tools/web-framework/server.js")
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_add_gtest(NAME zidi_core_test
    SOURCES
      tests/device_power_test.cpp
      tests/device_power_manager_test.cpp
      tests/user_notification_center_test.cpp
      tests/framework_pid_file_test.cpp
      tests/framework_controller_test.cpp
    LIBS zidi_core platform_desktop_testing
    LABELS zidi_core
    TIMEOUT 60)

  # The hub client against the real stand-in, launched through build/bin/vesk_framework.
  qyx_test_needs(zidi_framework_test TARGETS vesk_framework LABELS zidi_core)
  if(QYX_TEST_NEEDS_MET)
    qyx_add_gtest(NAME zidi_framework_test
      SOURCES tests/framework_stand_in_test.cpp
      LIBS zidi_core platform_desktop_testing
      LABELS zidi_core
      TIMEOUT 90)
    target_compile_definitions(zidi_framework_test PRIVATE VESK_FRAMEWORK_BIN="$<TARGET_FILE:vesk_framework>")
    add_dependencies(zidi_framework_test vesk_framework)
  endif()
endif()
