# Main content view, side bar, home page, device web view and the file chooser. The models and the
# chooser build in every tree; the web view's bridge links QtWebEngine and builds only where
# QYX_WEBENGINE is on (the plain tree). The program links every part's library whole, so these
# libraries name what they use of the base (device identity, device manager) without linking it;
# their tests link it.
add_library(fdui_content_models STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ViewModel/PageURL.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ViewModel/ContentModel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ViewModel/SideBarModel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ViewModel/PageBridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Utils/FilePanelRequest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Utils/FilePanel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/View/ContentTypes.cpp)
target_compile_definitions(fdui_content_models PUBLIC $<$<BOOL:${QYX_PAGE_OS_MAJOR}>:QYX_PAGE_OS_MAJOR=${QYX_PAGE_OS_MAJOR}>)
target_include_directories(fdui_content_models PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/qyxlib/include)
target_link_libraries(fdui_content_models
  PUBLIC shared_library platform_notify platform_process Qt6::Core Qt6::Gui Qt6::Qml nlohmann_json::nlohmann_json
  # The file dialog only, inside FilePanel.cpp: users of the models stay free of widgets.
  PRIVATE Qt6::Widgets qyxlib_service)
set_target_properties(fdui_content_models PROPERTIES AUTOMOC ON)
list(APPEND FDUI_LIBS fdui_content_models)
list(APPEND FDUI_QML_FILES
  View/ContentPages.qml
  View/SideBarView.qml
  View/SideBarOptionView.qml
  View/HomeView.qml)

# The content pages in QML over the base's widgets, assets and texts.
if(TARGET fdui_base AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  qyx_add_gtest(NAME fdui_content_views_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/content_views_test.cpp
    LIBS fdui_content_models fdui_base Qt6::Quick Qt6::Test platform_desktop_gui_test_main
    LABELS fdui
    TIMEOUT 60
    # Qt Quick's picture cache lives until exit (the base's suppressions name it).
    ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan_qt.supp:print_suppressions=0:fast_unwind_on_malloc=0")
  target_compile_definitions(fdui_content_views_test PRIVATE
    FDUI_VIEW_DIR="${CMAKE_CURRENT_SOURCE_DIR}/View"
    FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
endif()

# The device web view: the engine, its profile and the page bridge.
if(QYX_WEBENGINE)
  add_library(fdui_content_web STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/View/DeviceWebHost.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/View/WebTypes.cpp)
  # The program links every part's library whole: this one names the models' needs, not the
  # models themselves (a library may not be linked both whole and plainly).
  target_include_directories(fdui_content_web PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/qyxlib/include)
  target_link_libraries(fdui_content_web PUBLIC shared_library platform_notify platform_process Qt6::Core Qt6::Gui
    Qt6::Widgets Qt6::Qml Qt6::WebEngineQuick Qt6::WebChannel nlohmann_json::nlohmann_json)
  set_target_properties(fdui_content_web PROPERTIES AUTOMOC ON)
  list(APPEND FDUI_LIBS fdui_content_web)
  list(APPEND FDUI_QML_FILES View/VESKWebView.qml)

  # The web view with the real engine against the web framework stand-in (node).
  qyx_test_needs(fdui_content_web_test PROGRAMS node
    FILES ${PROJECT_SOURCE_DIR}/tools/web-framework/node_modules/ws LABELS plain)
  if(QYX_TEST_NEEDS_MET AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
    qyx_add_gtest(NAME fdui_content_web_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/web_view_test.cpp
      LIBS fdui_content_web fdui_content_models fdui_base Qt6::Quick Qt6::Widgets Qt6::WebSockets Qt6::Test
      LABELS plain
      TIMEOUT 120)
    target_compile_definitions(fdui_content_web_test PRIVATE
      FDUI_VIEW_DIR="${CMAKE_CURRENT_SOURCE_DIR}/View"
      FDUI_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
      WEB_FRAMEWORK_JS="${PROJECT_SOURCE_DIR}/tools/web-framework/server.js")
  endif()
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qyx_add_gtest(NAME fdui_content_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/page_url_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/file_panel_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/content_model_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/page_bridge_test.cpp
    LIBS fdui_content_models fdui_base platform_process platform_notify platform_desktop_testing Qt6::Qml
    LABELS fdui
    TIMEOUT 60)
endif()

if(QYX_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/content-fuzz)
endif()

# The main road end to end (qyx-service, devsim, the stand-in, fduiservice under Xvfb), declared at
# the end of the top level, once the program and the end-to-end fixture (tests/e2e) exist.
set_property(GLOBAL PROPERTY FDUI_CONTENT_DIR ${CMAKE_CURRENT_SOURCE_DIR})
function(fdui_content_e2e)
  get_property(FDUI_CONTENT_DIR GLOBAL PROPERTY FDUI_CONTENT_DIR)
  if(NOT QYX_WEBENGINE OR NOT TARGET fduiservice OR NOT TARGET qyx_e2e_fixture)
    return()
  endif()
  qyx_test_needs(fdui_content_e2e_test PROGRAMS node xdotool import convert gdbus Xvfb
    FILES ${PROJECT_SOURCE_DIR}/tools/web-framework/node_modules/ws LABELS plain)
  if(NOT QYX_TEST_NEEDS_MET)
    return()
  endif()
  qyx_add_e2e_test(NAME fdui_content_e2e_test
    SOURCES ${FDUI_CONTENT_DIR}/tests/content_e2e_test.cpp
    LIBS fdui_content_models Qt6::Core Qt6::WebSockets
    NEEDS fduiservice
    LABELS plain
    TIMEOUT 240
    DEFINITIONS
      FDUISERVICE_BIN="$<TARGET_FILE:fduiservice>"
      WEB_FRAMEWORK_JS="${PROJECT_SOURCE_DIR}/tools/web-framework/server.js"
      FDUI_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL fdui_content_e2e)
