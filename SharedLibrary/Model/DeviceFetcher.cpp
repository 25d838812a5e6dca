/*
 * Fetches the device list from the service on the loopback address, trying up to kAttempts times
 * with a pause after each failure. A transport error and an undecodable body are handled alike:
 * logged, then retried.
 */
#include "SharedLibrary/Model/DeviceFetcher.h"

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/VESKConfig.h"
#include "qyx/config.h"
#include "qyx/net.h"

namespace vesk::shared {

qyx::Result<std::string> HttpGet(int port, std::chrono::milliseconds timeout) {
  return qyx::net::DoGet("http://127.0.0.1:" + std::to_string(port), "/device/list", {}, {}, timeout);
}

int DeviceServicePort() {
  const auto value = VESKConfig::readConfigValue(qyx::config::kPortKey);
  // The service writes a number; text there is not its port.
  if (value.ok() && !value.value().is_string()) {
    if (auto port = qyx::config::ParsePort(value.value())) return *port;
  }
  return qyx::config::kDefaultServicePort;
}

DeviceFetcher::DeviceFetcher() : DeviceFetcher(Options{}) {}

DeviceFetcher::DeviceFetcher(Options options) : options_(std::move(options)) {
  // Not owned: the process's boot-time clock lives as long as the process.
  if (!options_.clock) options_.clock = std::shared_ptr<qyx::utils::Clock>(std::shared_ptr<void>(), &qyx::utils::BootClock());
}

VESKLog& DeviceFetcher::logger() const { return options_.logger ? *options_.logger : VESKLog::shared(); }

std::vector<Device> DeviceFetcher::fetchDevices(std::stop_token stop) const {
  VESKLog& log = logger();
  for (int failed = 0; failed < kAttempts; ++failed) {
    log.debug("Fetch Device times: " + std::to_string(failed));
    std::string problem;
    // The port is read again for each attempt, so a changed configuration takes effect on the next
    // try.
    if (auto body = HttpGet(DeviceServicePort(), options_.requestTimeout)) {
      if (auto list = DecodeDeviceList(body.value())) {
        for (const auto& skipped : list.value().skipped) log.info("Skipped listed device: " + skipped);
        log.debug("Fetched Device Count: " + std::to_string(list.value().devices.size()));
        return std::move(list.value().devices);
      } else {
        problem = list.error();
      }
    } else {
      problem = body.error();
    }
    log.error("Request helper tool error: " + problem);
    options_.clock->SleepFor(kRetryPause, stop);
  }
  // Callers cannot tell this result from a service that listed no devices.
  return {};
}

std::future<std::vector<Device>> DeviceFetcher::fetchDevicesAsync() const {
  // The task works on a copy of the options, so this fetcher may go away first. Destroying the
  // returned future waits for the task to finish.
  return std::async(std::launch::async, [options = options_] { return DeviceFetcher(options).fetchDevices(); });
}

}  // namespace vesk::shared
