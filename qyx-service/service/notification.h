#pragma once
// Device notifications to other programs: device.connected and device.disconnected, each with
// the user information {"message": <NodeFDDevice JSON>}. They go through the service's one
// notification centre (qyx::utils::EventCenter); without a session bus a post is logged and
// dropped.
#include <memory>
#include <string>

#include "platform/notify/notification_names.h"
#include "platform/notify/notify.h"
#include "qyx-service/service/device.h"

namespace qyx::service {

inline constexpr const char* kDeviceConnected = platform::notify::names::eventDeviceConnected.data();
inline constexpr const char* kDeviceDisconnected = platform::notify::names::eventDeviceDisconnected.data();

// The NodeFDDevice message of one device: vidpid as eight upper-case hex digits, the serial
// numbers and connection type, empty fields left out, never a "type".
std::string DeviceMessage(DeviceInterface& device);

}  // namespace qyx::service

extern "C" {
// Posts `name` with user information {"message": message}; null texts read as empty.
void PostNotification(const char* name, const char* message);
}
