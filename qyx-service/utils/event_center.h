#pragma once
// The service's one notification centre, which every module posts and observes through (device
// announcements, hardware values, log switch, toasts): the session bus centre, made on first use
// and shared, so that a running service holds one session-bus connection. Tests set a centre
// on a private bus (or a fake) and set null again to go back to the default.
#include <memory>

#include "platform/notify/notify.h"

namespace qyx::utils {

// Null when there is no session bus (logged once per attempt).
std::shared_ptr<platform::notify::Center> EventCenter();
void SetEventCenter(std::shared_ptr<platform::notify::Center> center);

}  // namespace qyx::utils
