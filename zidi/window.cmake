# The battery window and the gear menu (zidi/Menu), and the program's localised texts.
#   zidi_texts   Ferrodock Zidi's localisation tables (plain C++; the power records use "power_low")
#   zidi_window  the list model, the window, the gear menu, the pictures and the QML (Qt resources
#                ":/zidi/assets/..." and "qrc:/zidi/Menu/DevicePowerView.qml", linked in with it)
# The fuzz tree builds no Qt part.
if(QYX_FUZZ)
  return()
endif()

add_library(zidi_texts STATIC Localizable.cpp)
target_link_libraries(zidi_texts PUBLIC shared_library)

add_library(zidi_window STATIC
  Menu/DevicePowerPresentation.cpp
  Menu/DevicePowerListModel.cpp
  Menu/WindowAssets.cpp
  Menu/PopupPlacement.cpp
  Menu/GearMenu.cpp
  Menu/MenuWindow.cpp)
set_target_properties(zidi_window PROPERTIES AUTOMOC ON)
target_link_libraries(zidi_window PUBLIC zidi_texts shared_library platform_desktop Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Qml Qt6::Quick)
# The list model's feed from the battery records (zidi_core, an earlier part), and the whole window
# for the program (BatteryWindow).
if(TARGET zidi_core)
  target_sources(zidi_window PRIVATE Menu/DevicePowerListBinding.h Menu/DevicePowerListBinding.cpp
                                     Menu/BatteryWindow.h Menu/BatteryWindow.cpp)
  target_link_libraries(zidi_window PUBLIC zidi_core)
endif()
# The battery stage is worked out in floating point from values the framework sends: the sanitizer
# tree also checks its conversions back to integers.
if(QYX_SANITIZE)
  target_compile_options(zidi_window PRIVATE -fsanitize=float-cast-overflow)
endif()

# Pictures made by Menu/assets/generate_assets.py.
set(zidi_window_pictures AppIcon.png chargedFully.png charging.png icSetting_normal.png icSetting_hover.png
    usb.png bluetooth.png wireless.png)
foreach(folder Normal Consumption)
  list(APPEND zidi_window_pictures ${folder}/empty.png)
  foreach(stage RANGE 1 4)
    list(APPEND zidi_window_pictures ${folder}/4stage_${stage}.png)
  endforeach()
  foreach(stage RANGE 1 5)
    list(APPEND zidi_window_pictures ${folder}/5stage_${stage}.png)
  endforeach()
endforeach()
list(TRANSFORM zidi_window_pictures PREPEND Menu/assets/images/)
qt_add_resources(zidi_window zidi_window_pictures PREFIX /zidi/assets BASE Menu/assets/images
                 FILES ${zidi_window_pictures})
set(zidi_window_qml DevicePowerView.qml DevicePowerCell.qml EmptyCell.qml TitleCell.qml TriangleShape.qml)
list(TRANSFORM zidi_window_qml PREPEND Menu/qml/)
qt_add_resources(zidi_window zidi_window_qml PREFIX /zidi/Menu BASE Menu/qml FILES ${zidi_window_qml})

list(APPEND ZIDI_LIBS zidi_window zidi_texts)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  qyx_add_gtest(NAME zidi_window_tests
    SOURCES
      Menu/tests/qt_main.cpp
      Menu/tests/presentation_test.cpp
      Menu/tests/texts_test.cpp
      Menu/tests/list_model_test.cpp
      Menu/tests/placement_test.cpp
      Menu/tests/gear_menu_test.cpp
      Menu/tests/menu_window_test.cpp
    LIBS zidi_window platform_desktop_testing Qt6::Test
    ENV "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/Menu/tests/lsan.supp:print_suppressions=0"
    LABELS zidi_window
    TIMEOUT 60)
  if(TARGET zidi_core)
    target_sources(zidi_window_tests PRIVATE Menu/tests/list_binding_test.cpp)
  endif()
  target_compile_definitions(zidi_window_tests PRIVATE QYX_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens/host")
  # The window's tests once more on a private X display: real focus changes, sizes applied by the
  # X server (asynchronously), the GL renderer. Plain tree only: Mesa's GL under the sanitizers
  # does not finish a frame in minutes.
  qyx_test_needs(zidi_window.xvfb PROGRAMS Xvfb LABELS plain)
  if(QYX_TEST_NEEDS_MET)
    add_test(NAME zidi_window.xvfb
             COMMAND ${CMAKE_COMMAND} -E env ZIDI_TEST_XVFB=1 ZIDI_TEST_SCREENS=${CMAKE_BINARY_DIR}/screens/host-xvfb
                     "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/Menu/tests/lsan.supp:print_suppressions=0"
                     $<TARGET_FILE:zidi_window_tests> --gtest_filter=MenuWindowTest.*:ListBindingTest.*)
    set_tests_properties(zidi_window.xvfb PROPERTIES LABELS plain TIMEOUT 120)
    add_dependencies(qyx_plain_tests zidi_window_tests)
  endif()
endif()
