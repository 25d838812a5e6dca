#include "internal/pkg/settings/log_switch.h"

namespace settings {

void RegisterNotifications(std::stop_token) {}

}  // namespace settings
