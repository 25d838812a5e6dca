# The Bluetooth transport and BlueZ central against the simulator's fake org.bluez on a private
# dbus-daemon; the fuzz target of the BlueZ payload reader.
if(TARGET devsim_bluez AND TARGET platform_notify_testing)
  qyx_require(sdbus)
  qyx_add_gtest(NAME qyx_service_bluetooth_test
    SOURCES bluetooth_transport_test.cpp
    LIBS qyx_service_core devsim_bluez platform_notify_testing qyx::sdbus
    LABELS bluetooth
    TIMEOUT 120)
endif()

qyx_add_fuzzer(NAME bluez_objects_fuzz
  SOURCES bluez_objects_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../service/bluez_objects.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}
  LIBS qyx::sdbus
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/bluez_objects_fuzz_seeds
  SECONDS 10)
