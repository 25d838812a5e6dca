#pragma once
// The device simulator's control socket as tests drive it: one JSON request line, one reply line.
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::testing {

// Sends `request` to the simulator listening on `socket_path` and gives its reply; on a failed
// connection or write, {"ok": false, "error": "..."}; an unreadable reply is a discarded value.
nlohmann::json DevsimCall(const std::string& socket_path, const nlohmann::json& request);

}  // namespace qyx::testing
