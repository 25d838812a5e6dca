#include <csignal>
#include <cstdio>
#include <cstring>

#include "qyx-service/startup.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/stop_signals.h"

namespace {

constexpr const char* kUsage =
    "usage: qyx-service [--help]\n"
    "Serves the connected keyboards and mice on a port of 127.0.0.1 from 1450 up (the port is\n"
    "written as \"port\" to $XDG_DATA_HOME/VESK/config.json) until SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  // The service takes no arguments: --help and a mistyped one do not start it.
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "qyx-service: unknown argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  // First, so that every thread of the service starts with the stop signals blocked.
  const qyx::StopSignals stop_signals(qyx::StopSignals::Catch::kBlocked, [](int signal) {
    QLOG_INFO("Received %s, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
    qyx::StopService();
  });
  if (!stop_signals.ok()) QLOG_ERROR("Failed to watch the stop signals: %s", stop_signals.error().c_str());
  qyx::startService(false);
  // A config.json write still running on another thread finishes before the process ends, so no
  // temporary file is left behind; later writes are refused.
  qyx::config::StopWrites();
  QLOG_DEBUG("------ Service exit ------");
  qyx::log::Flush();
  return 0;
}
