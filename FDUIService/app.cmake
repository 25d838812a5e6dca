# The program build/bin/fduiservice: the QML module FDUIService (every part's QML files, loaded from
# qrc:/FDUIService/Main.qml) over every part's libraries, linked whole so each library's start-up
# function registers its QML types. It embeds QtWebEngine, so only the plain tree builds it.
if(NOT QYX_WEBENGINE OR NOT TARGET fdui_base)
  return()
endif()

qt_add_executable(fduiservice main.cpp)
target_compile_definitions(fduiservice PRIVATE QYX_APP_VERSION="${PROJECT_VERSION}")
set_target_properties(fduiservice PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_source_files_properties(View/Main.qml PROPERTIES QT_RESOURCE_ALIAS Main.qml)
qt_add_qml_module(fduiservice
  URI FDUIService
  VERSION 1.0
  NO_PLUGIN
  QML_FILES ${FDUI_QML_FILES}
  RESOURCES ${FDUI_RESOURCES})
target_link_libraries(fduiservice PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,${FDUI_LIBS}>"
  Qt6::Widgets Qt6::Quick Qt6::Qml Qt6::WebEngineQuick platform_desktop platform_desktop_appearance shared_library)

# The desktop entry that names the window's application (setDesktopFileName), written beside the
# build tree's program from the one template that `cmake --install` writes too.
include(${PROJECT_SOURCE_DIR}/cmake/QyxDesktopEntry.cmake)
qyx_write_desktop_entry(${PROJECT_SOURCE_DIR}/data/applications/com.vesk.fdgearmac.ui.desktop.in
                        ${CMAKE_BINARY_DIR}/share/applications/com.vesk.fdgearmac.ui.desktop
                        ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fduiservice FDUIService)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_test_needs(fdui_app_test TARGETS platform_notify_testing PROGRAMS Xvfb xdotool import gdbus
                 LABELS plain)
  if(QYX_TEST_NEEDS_MET)
    qyx_add_gtest(NAME fdui_app_test
      SOURCES tests/app_test.cpp tests/x_close.cpp
      LIBS platform_notify platform_notify_testing Qt6::Gui qyx::x11
      LABELS plain
      TIMEOUT 180)
    target_compile_definitions(fdui_app_test PRIVATE
      FDUISERVICE_BIN="$<TARGET_FILE:fduiservice>"
      FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens"
      NAME_HOLDER="${PROJECT_SOURCE_DIR}/platform/desktop/testing/name_holder.py")
    add_dependencies(fdui_app_test fduiservice)
  endif()
endif()
