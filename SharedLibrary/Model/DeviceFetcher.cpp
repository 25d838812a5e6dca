#include "SharedLibrary/Model/DeviceFetcher.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/VESKConfig.h"
#include "qyx/net.h"

namespace vesk::shared {

namespace {

constexpr int kDefaultPort = 1450;

std::chrono::nanoseconds BootTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void BootClockSleeper::sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  // Waits in steps on the monotonic clock and checks the boot-time clock after each, so time
  // spent suspended counts; a stop request wakes the wait at once.
  const auto deadline = BootTimeNow() + duration;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    const auto left = deadline - BootTimeNow();
    if (left <= std::chrono::nanoseconds::zero() || stop.stop_requested()) return;
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    wake.wait_for(lock, stop, step, [] { return false; });
  }
}

qyx::Result<std::string> HttpGet(int port, std::chrono::milliseconds timeout) {
  return qyx::net::DoGet("http://127.0.0.1:" + std::to_string(port), "/device/list", {}, {}, timeout);
}

int DeviceServicePort() {
  auto port = VESKConfig::readConfigValue("port").asInteger();
  if (port && *port >= 1 && *port <= 65535) return static_cast<int>(*port);
  return kDefaultPort;
}

DeviceFetcher::DeviceFetcher() : DeviceFetcher(Options{}) {}

DeviceFetcher::DeviceFetcher(Options options) : options_(std::move(options)) {
  if (!options_.sleeper) options_.sleeper = std::make_shared<BootClockSleeper>();
}

VESKLog& DeviceFetcher::logger() const { return options_.logger ? *options_.logger : VESKLog::shared(); }

std::vector<Device> DeviceFetcher::fetchDevices(std::stop_token stop) const {
  VESKLog& log = logger();
  for (int failed = 0; failed < kAttempts; ++failed) {
    log.debug("Fetch Device times: " + std::to_string(failed));
    std::string problem;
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
    options_.sleeper->sleepFor(kRetryPause, stop);
  }
  return {};
}

std::future<std::vector<Device>> DeviceFetcher::fetchDevicesAsync() const {
  return std::async(std::launch::async, [options = options_] { return DeviceFetcher(options).fetchDevices(); });
}

}  // namespace vesk::shared
