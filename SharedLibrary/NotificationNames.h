#pragma once
// The notification names under the applications' namespace; the table itself is
// platform/notify/notification_names.h, which the device service and the add-on read as well.
#include <string_view>

#include "platform/notify/notification_names.h"

namespace vesk::shared {

using namespace ::platform::notify::names;

// User-information keys that travel with these notifications.
inline constexpr std::string_view kOpenDevicePagePid = "kOpenDevicePagePid";

}  // namespace vesk::shared
