# The program build/bin/ferrodock-zidi: launch, the licence and permission gate, the in-process
# device service and hardware monitor, the autostart entry. Links what the parts before it
# appended to ZIDI_LIBS, ZIDI_QML_FILES and ZIDI_RESOURCES.
# The fuzz tree builds no Qt part.
if(QYX_FUZZ)
  return()
endif()
if(NOT TARGET qyx_service OR NOT TARGET zidi_hardwareinfo OR NOT TARGET shared_library OR NOT TARGET platform_desktop)
  message(STATUS "zidi: the device service, the hardware monitor, the shared library or platform/desktop is not built; program skipped")
  return()
endif()

# The delegate and the service loop: all the program's logic, tested without the program.
add_library(zidi_app STATIC
  AppDelegate.cpp
  ServiceLoop.cpp
  SettingsDefaults.cpp)
set_target_properties(zidi_app PROPERTIES AUTOMOC ON)
target_include_directories(zidi_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zidi_app PUBLIC
  Qt6::Core zidi_hardwareinfo shared_library platform_notify platform_desktop platform_desktop_session qyxlib_service)

add_executable(ferrodock-zidi main.cpp ${ZIDI_QML_FILES})
set_target_properties(ferrodock-zidi PROPERTIES AUTOMOC ON)
if(ZIDI_RESOURCES)
  qt_add_resources(ferrodock-zidi "zidi_parts" PREFIX "/" FILES ${ZIDI_RESOURCES})
endif()
target_link_libraries(ferrodock-zidi PRIVATE
  ${ZIDI_LIBS} zidi_app qyx_service qyx_service_core qyx_service_backends platform_desktop_appearance
  Qt6::Widgets Qt6::Gui Qt6::DBus)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_add_gtest(NAME zidi_app_tests
    SOURCES
      tests/delegate_test.cpp
      tests/service_loop_test.cpp
      tests/settings_test.cpp
      ${PROJECT_SOURCE_DIR}/platform/desktop/tests/session_test.cpp
    LIBS zidi_app platform_notify_testing Qt6::Core qyx::sdbus
    LABELS zidi
    TIMEOUT 60)
  target_compile_definitions(zidi_app_tests PRIVATE ZIDI_PROGRAM="$<TARGET_FILE:ferrodock-zidi>")
  add_dependencies(zidi_app_tests ferrodock-zidi)
endif()
