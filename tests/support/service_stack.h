#pragma once
// Waiting for the device simulator and the real device service that an end-to-end test started
// (each in a process group of its own, see process.h), each with a limit.
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/wait_for.h"

namespace qyx::testing {

// Whether the simulator answers a ping on its control socket within `limit`.
bool WaitForDevsim(const std::string& socket, std::chrono::milliseconds limit = kDefaultWait);

// Waits until `service` published a port in the config.json at `config_path`, holds the socket
// listening on it (a port of another test's service is not taken for its own), and `serving`
// holds for it (for example: GET /device/list answers 200). The port, or 0 after `limit`.
int WaitForServicePort(const Process& service, const std::string& config_path,
                       const std::function<bool(int port)>& serving, std::chrono::milliseconds limit = kDefaultWait);

}  // namespace qyx::testing
