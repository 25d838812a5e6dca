#pragma once
// Device events to the web framework: GET /alert?msg=<event> on its port on the loopback. The one
// sender of the service and the SDK libraries.
#include <chrono>
#include <string>

namespace qyx::vesk {

// A framework that does not answer within this time loses the event; the caller goes on.
inline constexpr std::chrono::milliseconds kAlertTimeout{2000};

// Sends one event; never fails to the caller. The port is the text of the framework-port key of
// config.json (re-read first; config::kDefaultFrameworkPort when the key is empty or absent), used only when
// config::ParsePort takes it; otherwise the event is dropped and logged.
void Alert(const std::string& event);

}  // namespace qyx::vesk
