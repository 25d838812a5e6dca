# The registry, hot-plug monitor and HTTP API: their libraries join the service core, and their
# tests (files api_*, registry_*, hotplug_*) build as targets of their own.

if(TARGET devsim_core AND TARGET platform_notify)
  qyx_require(zlib)  # the hostile-input test makes its own compressed bodies
  qyx_add_gtest(NAME qyx_service_registry_test
    SOURCES registry_test.cpp hotplug_test.cpp api_test.cpp api_hostile_test.cpp
    LIBS qyx_service_core devsim_core platform_notify qyx::zlib qyx::httplib
    TIMEOUT 60)
endif()

# libFuzzer target for the request decoders.
qyx_add_fuzzer(NAME api_body_fuzz
  SOURCES api_body_fuzz.cpp ../api/decode.cpp
    ${PROJECT_SOURCE_DIR}/qyxlib/src/records.cpp ${PROJECT_SOURCE_DIR}/qyxlib/src/base64.cpp
    ${PROJECT_SOURCE_DIR}/qyxlib/src/catalogue.cpp
  INCLUDES ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/qyxlib/include ${PROJECT_SOURCE_DIR}/qyxlib/src
  DEFINITIONS QYX_FLAVOUR_SERVICE=1
  LIBS nlohmann_json::nlohmann_json
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/api_fuzz_seeds
  SECONDS 10)
