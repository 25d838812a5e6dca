#pragma once
// The device simulator's control socket as tests drive it: one JSON request line, one reply line.
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::testing {

// Sends `request` to the simulator listening on `socket_path` and gives its reply (waiting
// kDefaultWait at most); on a failed connection or write, or a reply that is not a JSON object,
// {"ok": false, "error": "..."}.
nlohmann::json DevsimCall(const std::string& socket_path, const nlohmann::json& request);

}  // namespace qyx::testing
