#pragma once
// The device service's entry. StartService (plain linkage) is what a host application calls in a
// loop; each call is one life of the service and returns when the HTTP server stops.
#include <cstdint>

extern "C" {
// Runs one life of the service with the log file switched on; always returns 0.
__attribute__((visibility("default"))) int64_t StartService();
}

namespace qyx {

// Runs the start-up steps and blocks while the HTTP server serves. With logToFile the log goes
// to standard error and $XDG_DATA_HOME/VESK/vesk.service.log, else to standard error only.
void startService(bool logToFile);

}  // namespace qyx
