#pragma once
// Device events to the web framework: GET /alert?msg=<event> on its port on the loopback.
#include <chrono>
#include <string>

namespace qyx::vesk {

// A framework that does not answer within this time loses the event; the device's reader goes on.
inline constexpr std::chrono::milliseconds kAlertTimeout{2000};
inline constexpr const char* kDefaultFrameworkPort = "1042";

// Sends one event; never fails to the caller. The port comes from config.json (re-read first)
// and is used only when it is a whole number 1..65535; otherwise the event is dropped and logged.
void Alert(const std::string& event);

}  // namespace qyx::vesk
