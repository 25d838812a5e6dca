#pragma once
// Device notifications to other programs: device.connected and device.disconnected, each with
// the user information {"message": <NodeFDDevice JSON>}.
#include <memory>
#include <string>

#include "platform/notify/notify.h"
#include "qyx-service/service/device.h"

namespace qyx::service {

inline constexpr const char* kDeviceConnected = "com.vesk.qyx.event.device.connected";
inline constexpr const char* kDeviceDisconnected = "com.vesk.qyx.event.device.disconnected";

// The NodeFDDevice message of one device: vidpid as eight upper-case hex digits, the serial
// numbers and connection type, empty fields left out, never a "type".
std::string DeviceMessage(DeviceInterface& device);

// The centre PostNotification posts through. Null (the default) means the session bus centre,
// created on first use; without a session bus the post is logged and dropped.
void SetNotificationCenter(std::shared_ptr<platform::notify::Center> center);

}  // namespace qyx::service

extern "C" {
// Posts `name` with user information {"message": message}; null texts read as empty.
void PostNotification(const char* name, const char* message);
}
