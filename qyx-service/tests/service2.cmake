# The registry, hot-plug monitor and HTTP API: their libraries join the service core, and their
# tests (files api_*, registry_*, hotplug_*) build as targets of their own.
pkg_check_modules(QYX_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(qyx_service_core PUBLIC PkgConfig::QYX_HTTPLIB)
if(TARGET platform_hotplug_udev)
  target_link_libraries(qyx_service_core PUBLIC platform_hotplug_udev)
endif()

if(TARGET devsim_core AND TARGET platform_notify)
  find_package(ZLIB REQUIRED)  # the hostile-input test makes its own compressed bodies
  qyx_add_gtest(NAME qyx_service_registry_test
    SOURCES registry_test.cpp hotplug_test.cpp api_test.cpp api_hostile_test.cpp
    LIBS qyx_service_core devsim_core platform_notify ZLIB::ZLIB
    TIMEOUT 60)
endif()

# libFuzzer target for the request decoders (clang only); CI runs it briefly on a copy of the seeds.
if(QYX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(api_body_fuzz api_body_fuzz.cpp ../api/decode.cpp
    ${PROJECT_SOURCE_DIR}/qyxlib/src/records.cpp ${PROJECT_SOURCE_DIR}/qyxlib/src/base64.cpp
    ${PROJECT_SOURCE_DIR}/qyxlib/src/catalogue.cpp)
  target_include_directories(api_body_fuzz PRIVATE .. ${PROJECT_SOURCE_DIR}/qyxlib/include ${PROJECT_SOURCE_DIR}/qyxlib/src)
  target_compile_definitions(api_body_fuzz PRIVATE QYX_FLAVOUR_SERVICE=1)
  target_link_libraries(api_body_fuzz PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(api_body_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(api_body_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  set_target_properties(api_body_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/api-fuzz-corpus)
  add_test(NAME api_body_fuzz
           COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp '${CMAKE_CURRENT_SOURCE_DIR}'/api_fuzz_seeds/* '${work}'/ && exec \"$0\" -max_total_time=10 -rss_limit_mb=2048 '${work}'"
                   $<TARGET_FILE:api_body_fuzz>)
  set_tests_properties(api_body_fuzz PROPERTIES TIMEOUT 60 LABELS fuzz)
endif()
