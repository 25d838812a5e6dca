#pragma once
// The device simulator's control socket as tests drive it: one JSON request line, one reply line.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::testing {

// Sends `request` to the simulator listening on `socket_path` and gives its reply (waiting
// kDefaultWait at most); on a failed connection or write, or a reply that is not a JSON object,
// {"ok": false, "error": "..."}.
nlohmann::json DevsimCall(const std::string& socket_path, const nlohmann::json& request);

// The plug requests of five devices at rest, as the benches and idle tests use them: two
// keyboards (6787, KB0000000001 and KB0000000002) and a mouse (6802) by cable, and a receiver
// (6862) holding a keyboard and a mouse.
std::vector<nlohmann::json> FiveDevicePlugs();

}  // namespace qyx::testing
