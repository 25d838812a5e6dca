#pragma once
// The notification centre the service's own modules post and observe through (hardware values,
// log switch, toasts): the session bus centre, made on first use and shared. Tests set a centre
// on a private bus (or a fake) and set null again to go back to the default.
#include <memory>

#include "platform/notify/notify.h"

namespace qyx::utils {

// Null when there is no session bus (logged once per attempt).
std::shared_ptr<platform::notify::Center> EventCenter();
void SetEventCenter(std::shared_ptr<platform::notify::Center> center);

}  // namespace qyx::utils
