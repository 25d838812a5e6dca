#include "qyx-service/internal/pkg/settings/log_switch.h"

namespace qyx::settings {

void RegisterNotifications(std::stop_token) {}

}  // namespace qyx::settings
