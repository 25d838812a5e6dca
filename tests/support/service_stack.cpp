/*
 * Polls through WaitFor until two programs are usable: the simulator by a ping, the service by its
 * config file, its listening socket and the caller's own probe, in that order.
 */
#include "tests/support/service_stack.h"

#include <nlohmann/json.hpp>

#include "tests/support/devsim_control.h"
#include "tests/support/listens_on.h"
#include "tests/support/temp_home.h"

namespace qyx::testing {

bool WaitForDevsim(const std::string& socket, std::chrono::milliseconds limit) {
  return WaitFor([&] { return DevsimCall(socket, {{"cmd", "ping"}}).value("ok", false); }, limit);
}

int WaitForServicePort(const Process& service, const std::string& config_path,
                       const std::function<bool(int port)>& serving, std::chrono::milliseconds limit) {
  int found = 0;
  WaitFor(
      [&] {
        // The file may be absent or half written. With exceptions turned off, a failed parse gives
        // a discarded value, which is no object, so polling goes on.
        const auto config = nlohmann::json::parse(ReadFile(config_path), nullptr, false);
        if (!config.is_object() || !config.contains("port") || !config["port"].is_number_integer()) return false;
        const int port = config["port"].get<int>();
        // The published port may still be a squatted one the search is about to pass over.
        if (port <= 0 || !ListensOn(service.pid(), port) || !serving(port)) return false;
        found = port;
        return true;
      },
      limit);
  return found;
}

}  // namespace qyx::testing
