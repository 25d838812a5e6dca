# Configures small trees of this project (SOURCE) under WORK and checks that a module whose
# dependency is missing fails the configure step with a message that names it and the way out,
# and that leaving the module out by name configures cleanly. NODE_EXECUTABLE=/bin/false stands
# for a machine where the JavaScript dependencies were never installed.
set(common -G Ninja -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DNODE_EXECUTABLE=/bin/false)

# configure(<name> <expect_ok> <expected text> <modules> [<modules left out>]); module lists are
# separated by commas.
function(configure name expect_ok expect_text modules)
  file(REMOVE_RECURSE ${WORK}/${name})
  string(REPLACE "," ";" modules "${modules}")
  string(REPLACE "," ";" skip "${ARGN}")
  file(WRITE ${WORK}/${name}.cmake "set(QYX_MODULES \"${modules}\" CACHE STRING \"\")\n"
                                   "set(QYX_SKIP_MODULES \"${skip}\" CACHE STRING \"\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -C ${WORK}/${name}.cmake -S ${SOURCE} -B ${WORK}/${name} ${common}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${all}")  # CMake wraps long messages
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: configure failed:\n${all}")
  elseif(NOT expect_ok AND result EQUAL 0)
    message(FATAL_ERROR "${name}: configure passed without a dependency:\n${all}")
  endif()
  if(expect_text)
    string(FIND "${flat}" "${expect_text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: no \"${expect_text}\" in:\n${all}")
    endif()
  endif()
  file(REMOVE_RECURSE ${WORK}/${name} ${WORK}/${name}.cmake)
endfunction()

configure(addon_without_node_modules FALSE
  "fd_node_addon needs node-addon-api in fd_node_addon/node_modules (run scripts/setup.sh), or leave it out: -DQYX_SKIP_MODULES=\"fd_node_addon;tools/web-framework\""
  qyxlib,platform/notify,fd_node_addon)
configure(web_framework_without_node_modules FALSE
  "tools/web-framework needs node and its node_modules (run scripts/setup.sh), or leave it out: -DQYX_SKIP_MODULES=tools/web-framework"
  tools/web-framework)
configure(addon_left_out_by_name TRUE "Modules left out on request: fd_node_addon;tools/web-framework"
  qyxlib,platform/notify,fd_node_addon,tools/web-framework fd_node_addon,tools/web-framework)
