#pragma once
// Sends one XML device event to the web framework: GET http://localhost:<httpport>/alert?msg=...
// with the framework's port from config.json (re-read first; default "1042"). Failures are ignored.
#include <string>

namespace qyx::utils {

void FrameworkAlert(const std::string& event);

}  // namespace qyx::utils
