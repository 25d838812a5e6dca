# Settings page, log consent and log export. Nothing here links WebEngine: the models and the
# export build and run their tests in every tree.
if(NOT TARGET shared_library OR NOT TARGET platform_notify)
  message(STATUS "FDUIService: SharedLibrary or platform/notify not built; settings skipped")
  return()
endif()
qyx_require(libzip)

# The export's file work (no Qt): gathering the folders, the temporary folder, the archive.
add_library(fdui_log_export STATIC Utils/GenerateLogHelper.cpp)
target_include_directories(fdui_log_export PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fdui_log_export PUBLIC shared_library qyxlib_service PRIVATE qyx::libzip)

# The settings page's model, the export's threads and its save dialog.
add_library(fdui_settings STATIC
  Utils/LogExporter.cpp
  Utils/FileSaveDialog.cpp
  ViewModel/SettingsModel.cpp)
set_target_properties(fdui_settings PROPERTIES AUTOMOC ON)
target_include_directories(fdui_settings PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fdui_settings PUBLIC fdui_log_export shared_library platform_notify Qt6::Core PRIVATE Qt6::Widgets)

list(APPEND FDUI_LIBS fdui_settings)

# The model as a QML singleton beside the base's (module FDUIService.Models), and the page. The
# registration uses the base's user defaults and module name; it is part of this library without
# linking the base, whose symbols the program brings: the program links every part's library as a
# whole archive, and one of them linking another would name it twice.
if(TARGET fdui_base)
  target_sources(fdui_settings PRIVATE ViewModel/SettingsQml.cpp)
  target_link_libraries(fdui_settings PRIVATE Qt6::Qml)
  list(APPEND FDUI_QML_FILES View/SettingView.qml View/EnableLogDialog.qml)
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_add_gtest(NAME fdui_log_export_test
    SOURCES tests/log_export_test.cpp
    LIBS fdui_settings platform_desktop_testing qyx::libzip Qt6::Core)
  qyx_add_gtest(NAME fdui_settings_model_test
    SOURCES tests/settings_model_test.cpp
    LIBS fdui_settings platform_desktop_testing Qt6::Core)
  # The switch through the real bus to the real device service and this process's own logger.
  qyx_add_e2e_test(NAME fdui_log_switch_e2e_test
    SOURCES tests/log_switch_e2e_test.cpp
    LIBS fdui_settings Qt6::Core)
endif()

# The diagnosis folder's configured value comes from config.json, which other programs write.
if(QYX_FUZZ)
  qyx_add_fuzzer(NAME fdui_diagnosis_path_fuzz
    SOURCES fuzz/diagnosis_path_fuzz.cpp Utils/GenerateLogHelper.cpp
    INCLUDES ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/qyxlib/include
    LIBS shared_library qyxlib_service qyx::libzip nlohmann_json::nlohmann_json
    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/diagnosis_corpus)
endif()

# The page and the dialog in QML over the base's widgets, offscreen, with screenshots.
if(TARGET fdui_base AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  qyx_add_gtest(NAME fdui_settings_view_test
    SOURCES tests/settings_view_test.cpp
    LIBS fdui_settings fdui_base Qt6::Quick Qt6::Test platform_notify platform_desktop_gui_test_main
    LABELS fdui
    TIMEOUT 60
    # Full stacks (Qt is built without frame pointers) so that the suppression names Qt's cache.
    ENV "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0"
        "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan_settings_view.supp:print_suppressions=0")
  target_compile_definitions(fdui_settings_view_test PRIVATE
    FDUI_VIEW_DIR="${CMAKE_CURRENT_SOURCE_DIR}/View"
    FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
endif()

# The page in the real program (which embeds WebEngine: plain tree only) under Xvfb, beside the
# real device service, with Qt's file dialog driven by xdotool. It reaches the page through the
# content's side bar, once the window's content view holds the content pages.
set(fdui_settings_content_view "")
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/View/ContentView.qml)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/View/ContentView.qml fdui_settings_content_view)
endif()
if(NOT fdui_settings_content_view MATCHES "ContentPages")
  message(STATUS "fdui_settings_app_e2e_test is left out: the content view does not place the content pages yet")
elseif(QYX_WEBENGINE AND TARGET fdui_base AND TARGET fdui_content_models
       AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  qyx_test_needs(fdui_settings_app_e2e_test TARGETS qyx-service devsim platform_notify_testing
                 PROGRAMS Xvfb xdotool import gdbus LABELS plain)
  if(QYX_TEST_NEEDS_MET)
    qyx_add_gtest(NAME fdui_settings_app_e2e_test
      SOURCES tests/settings_app_e2e_test.cpp
      LIBS platform_notify_testing qyx::libzip nlohmann_json::nlohmann_json
      LABELS plain
      TIMEOUT 180
      RESOURCE_LOCK ${QYX_SERVICE_PORT_LOCK})
    target_compile_definitions(fdui_settings_app_e2e_test PRIVATE
      FDUISERVICE_BIN="$<TARGET_FILE:fduiservice>"
      QYX_SERVICE_BIN="$<TARGET_FILE:qyx-service>" DEVSIM_BIN="$<TARGET_FILE:devsim>"
      FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
    add_dependencies(fdui_settings_app_e2e_test fduiservice qyx-service devsim)
  endif()
endif()
