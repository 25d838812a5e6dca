#include <csignal>

#include "qyx-service/startup.h"
#include "qyx-service/utils/stop_signals.h"
#include "qyx/config.h"
#include "qyx/logger.h"

int main() {
  // First, so that every thread of the service starts with the stop signals blocked.
  const qyx::utils::StopSignals stop_signals([](int signal) {
    QLOG_INFO("Received %s, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
    qyx::StopService();
  });
  qyx::startService(false);
  // A config.json write still running on another thread finishes before the process ends, so no
  // temporary file is left behind; later writes are refused.
  qyx::config::StopWrites();
  QLOG_DEBUG("------ Service exit ------");
  qyx::log::Flush();
  return 0;
}
