#pragma once
// DeviceFetcher: asks the device service for its device list (GET /device/list on 127.0.0.1, the
// port from config.json), up to five attempts one second apart.
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "SharedLibrary/Model/Device.h"
#include "qyx/clock.h"
#include "qyx/result.h"

namespace vesk::shared {

class VESKLog;

// GET /device/list of the device service on 127.0.0.1:port through the system's HTTP client
// (qyx::net::DoGet): the body of a 200 reply, or an error with a readable description (for
// another status, the reply's body).
qyx::Result<std::string> HttpGet(int port, std::chrono::milliseconds timeout);

// The device service's port from config.json: "port" when it is a JSON number that
// qyx::config::ParsePort takes (1451 or 1451.0), otherwise qyx::config::kDefaultServicePort (1450;
// also for text such as "1451", which the service never writes).
int DeviceServicePort();

class DeviceFetcher {
 public:
  static constexpr int kAttempts = 5;
  static constexpr std::chrono::seconds kRetryPause{1};
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};

  struct Options {
    VESKLog* logger = nullptr;              // VESKLog::shared() when null
    // The one-second pauses between attempts wait on it; qyx::utils::BootClock() (which keeps
    // counting while the computer sleeps) when null. Tests hand in a fake clock.
    std::shared_ptr<qyx::utils::Clock> clock;
    std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  };

  DeviceFetcher();
  explicit DeviceFetcher(Options options);

  // The devices in the order the service listed them; the empty list when five attempts failed.
  // Blocks the calling thread (through the request time-outs and the pauses); never fails.
  // A requested stop cuts the pauses short. Calls may run from several threads at once.
  std::vector<Device> fetchDevices(std::stop_token stop = {}) const;
  // fetchDevices on a thread of its own.
  std::future<std::vector<Device>> fetchDevicesAsync() const;

 private:
  VESKLog& logger() const;
  Options options_;
};

}  // namespace vesk::shared
