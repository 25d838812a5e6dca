#pragma once
// The hardware value publisher: idle until the device service posts startobserver with a duration,
// then samples the CPU load, CPU temperature, GPU and memory readers on one timer and posts each
// value back; stopobserver stops the timer.
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zidi/HardwareInfo/Kit/Reader.h"
#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/Store.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"
#include "zidi/HardwareInfo/Modules/CPU.h"
#include "zidi/HardwareInfo/Modules/GPU.h"
#include "zidi/HardwareInfo/Modules/RAM.h"
#include "platform/notify/notify.h"
#include "qyx/clock.h"
#include "qyx/ticker.h"

namespace zidi {

class HardwareInfo {
 public:
  struct Sources {
    std::filesystem::path root = "/";
    platform::notify::Center* center = nullptr;
    // The clock the sampling timer waits on.
    qyx::utils::Clock* clock = &qyx::utils::SystemClock();
    Store* store = nullptr;
    SMC* smc = nullptr;
    const SystemKit* system = nullptr;
    NvmlClient::Loader nvml = LoadNvml;
  };

  // Makes the four readers (each runs its set-up now). Nothing is observed until initialize().
  explicit HardwareInfo(Sources sources);
  ~HardwareInfo();
  HardwareInfo(const HardwareInfo&) = delete;
  HardwareInfo& operator=(const HardwareInfo&) = delete;

  // Registers the start and stop observers on the centre.
  qyx::Status initialize();
  void startObserving(const platform::notify::UserInfo& userInfo);
  void stopObserving();
  // One tick: sample every reader in order; each posts its value.
  void readAll();
  void sendValue(const std::string& name, double value);

  // The duration the running timer was made for; +infinity while idle.
  double creentDuration() const;
  bool timerRunning() const;

  // The shortest period: a duration below 600 ms (a period under 100 ms, or none at all) ticks
  // at this period, so no duration makes the readers sample in a tight loop.
  static constexpr std::chrono::milliseconds kPeriodFloor{100};

 private:
  Sources sources_;
  std::unique_ptr<CPULoadReader> cpuLoadReader_;
  std::unique_ptr<CPUTemperatureReader> cpuTempReader_;
  std::unique_ptr<RAMUsageReader> ramUsageReader_;
  std::unique_ptr<GPUInfoReader> gpuInfoReader_;

  mutable std::mutex timerLock_;  // guards timer_ and creentDuration_
  // The sampling timer: ticks at once, then once a period; ticks missed while the process could
  // not run are dropped, not made up in a burst.
  std::unique_ptr<qyx::utils::Ticker> timer_;
  double creentDuration_ = std::numeric_limits<double>::infinity();

  // One tick samples the readers at a time (a replaced timer is also joined before the next starts).
  std::mutex tickLock_;

  platform::notify::Observer startObserver_;
  platform::notify::Observer stopObserver_;
};

}  // namespace zidi
