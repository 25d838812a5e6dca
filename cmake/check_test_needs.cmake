# Configures a small project that asks qyx_test_needs for a target, a file and a program that are
# missing, and for ones that are there, then runs its tests with and without CI: the stand-in
# names each missing part, is skipped on a developer's machine and fails under CI; nothing stands
# in for needs that are met.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(needs NONE)
enable_testing()
include(${SOURCE}/cmake/QyxTesting.cmake)
add_custom_target(present)
qyx_test_needs(lacking TARGETS present absent_target FILES ${WORK}/absent_file PROGRAMS qyx-absent-program)
if(QYX_TEST_NEEDS_MET)
  message(FATAL_ERROR \"needs reported met\")
endif()
qyx_test_needs(complete TARGETS present FILES ${WORK}/src/CMakeLists.txt PROGRAMS sh)
if(NOT QYX_TEST_NEEDS_MET OR NOT QYX_PROGRAM_SH)
  message(FATAL_ERROR \"needs reported unmet\")
endif()
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}${err}")
endif()

# run(<ci value> <expected ctest result> <expected text>)
function(run ci expect_ok expect_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env CI=${ci} ${CMAKE_CTEST_COMMAND} --output-on-failure -V
                  WORKING_DIRECTORY ${WORK}/build RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "CI=${ci}: the stand-in failed:\n${all}")
  elseif(NOT expect_ok AND result EQUAL 0)
    message(FATAL_ERROR "CI=${ci}: the stand-in passed:\n${all}")
  endif()
  foreach(text "${expect_text}" "out of 1")
    string(FIND "${all}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "CI=${ci}: no \"${text}\" in:\n${all}")
    endif()
  endforeach()
endfunction()

set(missing "missing target absent_target, file ${WORK}/absent_file, program qyx-absent-program")
run("" TRUE "lacking skipped: ${missing}")
run(true FALSE "lacking: ${missing} (CI is set")
file(REMOVE_RECURSE ${WORK})
