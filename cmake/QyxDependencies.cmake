# Every outside package the tree uses, found once per tree under one target name (qyx::<name>).
# A module asks for what it needs with qyx_require(<name>...); the first request finds the
# package and makes its target global, later requests reuse it. A missing package fails the
# configure step naming the package and the module that asked for it.
#
#   name        package                      target
#   curl        libcurl (CMake FindCURL)      qyx::curl
#   sdbus       sdbus-c++ (CMake config)      qyx::sdbus
#   png         libpng (CMake FindPNG)        qyx::png
#   jpeg        libjpeg (CMake FindJPEG)      qyx::jpeg
#   gif         giflib (CMake FindGIF)        qyx::gif
#   zlib        zlib (CMake FindZLIB)         qyx::zlib
#   benchmark   Google Benchmark              qyx::benchmark
#   httplib     cpp-httplib (pkg-config)      qyx::httplib
#   hidapi      hidapi-hidraw (pkg-config)    qyx::hidapi
#   udev        libudev (pkg-config)          qyx::udev
#   x11         x11, xtst, xcb (pkg-config)   qyx::x11
#   xcb         xcb (pkg-config)              qyx::xcb
#   pugixml     pugixml (pkg-config)          qyx::pugixml
#   systemd     libsystemd (pkg-config)       qyx::systemd
#   pangocairo  pangocairo (pkg-config)       qyx::pangocairo
#   jsoncpp     jsoncpp (pkg-config)          qyx::jsoncpp
#   fontconfig  fontconfig (pkg-config)       qyx::fontconfig
#   libzip      libzip (pkg-config)           qyx::libzip

set(QYX_CMAKE_PACKAGES
    "curl|CURL|CURL::libcurl"
    "sdbus|sdbus-c++|SDBusCpp::sdbus-c++"
    "png|PNG|PNG::PNG"
    "jpeg|JPEG|JPEG::JPEG"
    "gif|GIF|GIF::GIF"
    "zlib|ZLIB|ZLIB::ZLIB"
    "benchmark|benchmark|benchmark::benchmark")
set(QYX_PKG_CONFIG_PACKAGES
    "httplib|cpp-httplib"
    "hidapi|hidapi-hidraw"
    "udev|libudev"
    "x11|x11,xtst,xcb"
    "xcb|xcb"
    "pugixml|pugixml"
    "systemd|libsystemd"
    "pangocairo|pangocairo"
    "jsoncpp|jsoncpp"
    "fontconfig|fontconfig"
    "libzip|libzip")

# qyx_find_dependency(<name> <found_var>): finds one package; sets <found_var> TRUE when
# qyx::<name> exists afterwards.
function(qyx_find_dependency name found_var)
  if(TARGET qyx::${name})
    set(${found_var} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(row ${QYX_CMAKE_PACKAGES})
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 row_name)
    if(row_name STREQUAL name)
      list(GET fields 1 package)
      list(GET fields 2 target)
      find_package(${package} QUIET)
      if(TARGET ${target})
        get_target_property(global ${target} IMPORTED_GLOBAL)
        if(NOT global)
          set_target_properties(${target} PROPERTIES IMPORTED_GLOBAL TRUE)
        endif()
        add_library(qyx::${name} ALIAS ${target})
        set(${found_var} TRUE PARENT_SCOPE)
      else()
        set(${found_var} FALSE PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  foreach(row ${QYX_PKG_CONFIG_PACKAGES})
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 row_name)
    if(row_name STREQUAL name)
      list(GET fields 1 modules)
      string(REPLACE "," ";" modules "${modules}")
      string(TOUPPER "QYX_DEP_${name}" prefix)
      pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${modules})
      if(TARGET PkgConfig::${prefix})
        add_library(qyx::${name} ALIAS PkgConfig::${prefix})
        set(${found_var} TRUE PARENT_SCOPE)
      else()
        set(${found_var} FALSE PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "qyx_find_dependency: no package named ${name} in cmake/QyxDependencies.cmake")
endfunction()

# qyx_require(<name>...): every named package, or a configure error naming the module.
function(qyx_require)
  file(RELATIVE_PATH module ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(name ${ARGN})
    qyx_find_dependency(${name} found)
    if(NOT found)
      message(FATAL_ERROR "${module} needs the package ${name} (run scripts/setup.sh)")
    endif()
  endforeach()
endfunction()
