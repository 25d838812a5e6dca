# FDUIService's base: the process-wide state (licence answer, permission flags, device list), the
# widgets' rules, the asset catalogue and the localised texts (library fdui_base, no WebEngine,
# built in every tree), and the widgets and screens in QML (View/). The program (app.cmake) links
# FDUI_LIBS whole, so each library's Q_COREAPP_STARTUP_FUNCTION registers its QML types.
if(NOT TARGET shared_library OR NOT TARGET platform_notify OR NOT TARGET platform_desktop)
  message(STATUS "FDUIService: SharedLibrary, platform/notify or platform/desktop not built; base skipped")
  return()
endif()

add_library(fdui_base STATIC
  AppDelegate.cpp
  ViewModel/Assets.cpp
  ViewModel/DeviceIdentity.cpp
  ViewModel/DeviceManager.cpp
  ViewModel/DeviceEvents.cpp
  ViewModel/PermissionManager.cpp
  ViewModel/QmlBridge.cpp
  ViewModel/StringTables.cpp
  ViewModel/Strings.cpp
  ViewModel/UserDefaults.cpp
  ViewModel/WidgetRules.cpp)
target_include_directories(fdui_base PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fdui_base PUBLIC shared_library platform_notify platform_desktop Qt6::Core Qt6::Gui Qt6::Qml)
set_target_properties(fdui_base PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)

# Pictures (drawn by assets/generate.py) at :/assets/<name>.png.
file(GLOB_RECURSE fdui_base_pictures RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/assets/png
     CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/assets/png/*.png)
set(fdui_base_picture_files "")
foreach(picture ${fdui_base_pictures})
  set_source_files_properties(assets/png/${picture} PROPERTIES QT_RESOURCE_ALIAS ${picture})
  list(APPEND fdui_base_picture_files assets/png/${picture})
endforeach()
qt_add_resources(fdui_base fdui_base_assets PREFIX /assets FILES ${fdui_base_picture_files})

list(APPEND FDUI_LIBS fdui_base)
list(APPEND FDUI_QML_FILES
  View/Main.qml
  View/ContentView.qml
  View/EULAView.qml
  View/PermissionLayer.qml
  View/PopupView.qml
  View/VESKButton.qml
  View/VESKCheckbox.qml
  View/VESKOverlay.qml
  View/VESKScrollView.qml
  View/VESKStatusPresentModifier.qml)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  qyx_add_gtest(NAME fdui_base_tests
    SOURCES tests/gui_test_main.cpp tests/app_delegate_test.cpp tests/models_test.cpp tests/assets_test.cpp tests/widgets_qml_test.cpp
    LIBS fdui_base Qt6::Quick Qt6::Test qyx::httplib platform_notify_testing platform_desktop_testing
    LABELS fdui
    TIMEOUT 60
    PLAIN "FduiDeviceManager.QuittingDoesNotWaitOutTheRetriesOfAnUnreachableService"
    ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan_qt.supp:print_suppressions=0:fast_unwind_on_malloc=0")
  target_compile_definitions(fdui_base_tests PRIVATE
    FDUI_VIEW_DIR="${CMAKE_CURRENT_SOURCE_DIR}/View"
    FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
  set_target_properties(fdui_base_tests PROPERTIES AUTOMOC ON)
endif()

# The device list against the real device service and the device simulator (modules later in the
# module list, so their targets are named, not tested for).
if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND "qyx-service" IN_LIST QYX_ALL_MODULES
   AND "tools/devsim" IN_LIST QYX_ALL_MODULES)
  qyx_add_gtest(NAME fdui_device_list_service_test
    SOURCES tests/gui_test_main.cpp tests/device_list_service_test.cpp
    LIBS fdui_base Qt6::Quick platform_notify_testing
    LABELS e2e
    TIMEOUT 120
    RESOURCE_LOCK ${QYX_SERVICE_PORT_LOCK})
  target_compile_definitions(fdui_device_list_service_test PRIVATE
    QYX_SERVICE_BIN="$<TARGET_FILE:qyx-service>" DEVSIM_BIN="$<TARGET_FILE:devsim>")
  add_dependencies(fdui_device_list_service_test qyx-service devsim)
endif()

# The desktop entry that names the application's windows (setDesktopFileName), written from the
# template that `cmake --install` writes, is valid.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_test_needs(FduiDesktopEntry.Valid PROGRAMS desktop-file-validate)
  if(QYX_TEST_NEEDS_MET)
    include(${PROJECT_SOURCE_DIR}/cmake/QyxDesktopEntry.cmake)
    set(fdui_entry ${CMAKE_CURRENT_BINARY_DIR}/entry/com.vesk.fdgearmac.ui.desktop)
    qyx_write_desktop_entry(${PROJECT_SOURCE_DIR}/data/applications/com.vesk.fdgearmac.ui.desktop.in
                            ${fdui_entry} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fduiservice FDUIService)
    add_test(NAME FduiDesktopEntry.Valid COMMAND desktop-file-validate ${fdui_entry})
    set_tests_properties(FduiDesktopEntry.Valid PROPERTIES LABELS fdui TIMEOUT 30)
  endif()
endif()
