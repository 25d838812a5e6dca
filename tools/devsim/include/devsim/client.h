#pragma once
// The device side of an out-of-process devsim, reached over its unix control socket.
#include <memory>
#include <string>

#include "platform/hid/hid_api.h"
#include "platform/hotplug/hotplug_source.h"
#include "qyx/result.h"

namespace devsim {

// The environment variable that names the devsim socket the service should use.
inline constexpr const char* kSimulatorEnv = "VESK_DEVICE_SIMULATOR";

// hidapi table talking to the socket named by VESK_DEVICE_SIMULATOR (read at each call). Every
// opened device has its own connection, so a blocking read holds up no other handle; closing a
// handle ends a read blocked on it with -1.
const platform::hid::HidApi& ClientHidApi();

// Hot-plug source fed by the devsim at `socket`: present interfaces first, then plugs/unplugs.
std::unique_ptr<platform::hotplug::Source> ClientHotplugSource(const std::string& socket);

// The address of the bus on which the devsim at `socket` serves its Bluetooth peripherals.
qyx::Result<std::string> ClientBluezAddress(const std::string& socket);

}  // namespace devsim
