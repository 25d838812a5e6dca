# What `cmake --install build --prefix <p>` puts where a desktop finds it. Included last from the
# top-level CMakeLists, after every module, so that it sees which programs this tree builds:
#   bin/                       qyx-service, ferrodock-zidi, fduiservice
#   lib/                       the SDK libraries and the add-on (the names build/lib has)
#   share/applications/        com.vesk.fdgearmac.desktop, com.vesk.fdgearmac.ui.desktop
#   share/icons/hicolor/       their icons
#   lib/udev/rules.d/          the udev rule (copy it to /etc/udev/rules.d for a prefix the
#                              system's udev does not read, such as ~/.local)
# The installed data files (desktop entry templates, icons, the udev rule) are in data/.
# The test tools (devsim, the web framework stand-in and its launcher) are not installed.
include(GNUInstallDirs)

set(QYX_INSTALL_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

foreach(program qyx-service ferrodock-zidi fduiservice)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(library vesk_keyboard_sdk vesk_mouse_sdk fd_node_addon)
  if(TARGET ${library})
    install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

install(FILES ${QYX_INSTALL_DATA_DIR}/udev/70-vesk.rules DESTINATION lib/udev/rules.d)
install(DIRECTORY ${QYX_INSTALL_DATA_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The desktop entries name the installed program by its full path (a prefix such as ~/.local
# has its bin folder on no desktop's PATH), so they are written at install time, when the prefix
# is known. An entry whose program is not installed stays hidden (TryExec).
# qyx_install_desktop_entry(<entry name> <program file name> <window class>)
function(qyx_install_desktop_entry entry program wm_class)
  set(staged ${CMAKE_BINARY_DIR}/desktop/${entry})
  install(CODE "
    include([==[${PROJECT_SOURCE_DIR}/cmake/QyxDesktopEntry.cmake]==])
    get_filename_component(qyx_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    qyx_write_desktop_entry([==[${QYX_INSTALL_DATA_DIR}/applications/${entry}.in]==] [==[${staged}]==]
                            \"\${qyx_prefix}/${CMAKE_INSTALL_BINDIR}/${program}\"
                            [==[${wm_class}]==])
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
         TYPE FILE FILES [==[${staged}]==])
  ")
endfunction()
# The window class is the class half of the windows' WM_CLASS, which Qt takes from the
# application name.
qyx_install_desktop_entry(com.vesk.fdgearmac.desktop ferrodock-zidi "Ferrodock Zidi")
qyx_install_desktop_entry(com.vesk.fdgearmac.ui.desktop fduiservice FDUIService)

# Tests of the installation and of the demo script.
add_subdirectory(tests/desktop)
