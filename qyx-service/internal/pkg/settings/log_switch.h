#pragma once
// The log switch of the UI host's settings: the enable and disable notifications set the
// process-wide log level at once and record the choice (enablelog 6 or 0) in config.json.
#include <stop_token>
#include <string>
#include <vector>

#include "platform/notify/notification_names.h"
#include "platform/notify/notify.h"
#include "qyx/result.h"

namespace qyx::settings {

inline constexpr const char* kLogEnable = platform::notify::names::eventSettingLogEnable.data();
inline constexpr const char* kLogDisable = platform::notify::names::eventSettingLogDisable.data();

// Observes the two notifications on the service's event centre for as long as the result lives
// (nothing when there is no centre; a failure is logged). Start-up makes them before the API
// serves, so a client that found the service's port may switch the log at once.
std::vector<platform::notify::Observer> ObserveLogSwitch();

// The same, held until stop is requested (for a task of its own).
void RegisterNotifications(std::stop_token stop);

// Adds the two observers on `center`; they live as long as the returned tokens.
qyx::Result<std::vector<platform::notify::Observer>> AddLogSwitchObservers(platform::notify::Center& center);

// The line written to standard error, e.g. "2025/02/20 16:13:05 === Handle Log enable ===\n".
std::string DatedLine(std::time_t t, const std::string& text);

}  // namespace qyx::settings

extern "C" {
void handleLogEnable();
void handleLogDisable();
}
