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

// Stops the service in order and returns once it has stopped; call it from any thread but the one
// running the life. The HTTP server ends (a life still starting ends as soon as it would serve),
// then that life's own stop runs: keyboard and mouse timers, the hot-plug monitor (which posts
// device.disconnected for every device it had), the tasks and device readers, all joined. Then the
// log is flushed. A host that runs the service in-process calls this before its main returns, and
// then qyx::config::StopWrites() so that a config.json write still running elsewhere finishes; the
// stand-alone program calls it on SIGTERM and SIGINT. Called while no life runs, it makes the next life end as soon as it would serve.
void StopService();

}  // namespace qyx
