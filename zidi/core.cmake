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
  Menu/DevicePowerManager.cpp)
target_include_directories(zidi_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(zidi_core PUBLIC
  shared_library platform_desktop platform_process qyxlib_base
  Qt6::Core Qt6::WebSockets nlohmann_json::nlohmann_json Threads::Threads)
set_target_properties(zidi_core PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
list(APPEND ZIDI_LIBS zidi_core)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_add_gtest(NAME zidi_core_test
    SOURCES
      tests/device_power_test.cpp
      tests/device_power_manager_test.cpp
      tests/user_notification_center_test.cpp
    LIBS zidi_core platform_desktop_testing
    LABELS zidi_core
    TIMEOUT 60)
endif()
