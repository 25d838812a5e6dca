# The registry, hot-plug monitor and HTTP API: their libraries join the service core, and their
# tests (files api_*, registry_*, hotplug_*) build as targets of their own.
qyx_require(zlib)  # the hostile-input test makes its own compressed bodies
if(TARGET devsim_core AND TARGET platform_notify)
  qyx_add_gtest(NAME qyx_service_registry_test
    SOURCES registry_test.cpp hotplug_test.cpp api_test.cpp
    LIBS qyx_service_core devsim_core platform_notify qyx::httplib
    TIMEOUT 60)
endif()

# Hostile clients of the HTTP API. The cases that bound how long an answer or a cut-off takes run
# in the plain tree only.
qyx_add_gtest(NAME qyx_service_api_hostile_test
  SOURCES api_hostile_test.cpp
  LIBS qyx_service_core qyx::zlib qyx::httplib
  TIMEOUT 60
  PLAIN "HostileApiTest.PostWithoutLengthOrBodyIsAnEmptyBodyAnsweredAtOnce:HostileApiTest.OversizedBodiesAreRefusedFromTheirHeaders:HostileApiTest.SlowAndIdleConnectionsDoNotStarveOtherClients:ShortLimitsApiTest.*")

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
