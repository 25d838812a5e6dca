#pragma once
// Observers of the log-switch notifications. Registration is a no-op until they are built.
#include <stop_token>

namespace qyx::settings {

// Start-up runs it under RunTaskSafe once per service start.
void RegisterNotifications(std::stop_token stop);

}  // namespace qyx::settings
