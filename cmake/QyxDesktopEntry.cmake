# Writes a desktop entry at install time, when the installed program's path is known (cmake
# --install takes the prefix then). Included by the install script and by the escaping test.
#
# The Exec value has two levels of escaping (the desktop entry format's Exec key): the
# program path is quoted, with ", `, $ and \ escaped inside the quotes; then the whole value is a
# string, whose backslashes are escaped once more; % starts a field code and is doubled. A path
# with a control character cannot be written into an entry at all and stops the installation.

function(qyx_desktop_check_path path)
  set(codes 127)
  foreach(code RANGE 1 31)
    list(APPEND codes ${code})
  endforeach()
  foreach(code ${codes})
    string(ASCII ${code} control)
    string(FIND "${path}" "${control}" at)
    if(at GREATER -1)
      message(FATAL_ERROR "cannot write a desktop entry for a path with a control character: ${path}")
    endif()
  endforeach()
endfunction()

# The program path as one quoted argument of Exec.
function(qyx_desktop_exec_value path out)
  qyx_desktop_check_path("${path}")
  set(value "${path}")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "`" "\\`" value "${value}")
  string(REPLACE "$" "\\$" value "${value}")
  set(value "\"${value}\"")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "%" "%%" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The program path as a plain string value (TryExec): string escapes only.
function(qyx_desktop_string_value path out)
  qyx_desktop_check_path("${path}")
  string(REPLACE "\\" "\\\\" value "${path}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# qyx_write_desktop_entry(<template> <destination file> <program path> <window class>)
function(qyx_write_desktop_entry template destination program wm_class)
  qyx_desktop_exec_value("${program}" QYX_DESKTOP_EXEC)
  qyx_desktop_string_value("${program}" QYX_DESKTOP_TRY_EXEC)
  set(QYX_DESKTOP_WM_CLASS "${wm_class}")
  configure_file("${template}" "${destination}" @ONLY NEWLINE_STYLE UNIX)
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
