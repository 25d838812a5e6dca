/*
 * Keeps the latest CPU, GPU and RAM readings in process-wide atomics, fed by notifications from
 * the event center. RegisterObserver subscribes a callback for each reading and then blocks its
 * thread, holding the observers until it is told to stop. A callback takes "value" out of the
 * notification and passes it to a C handler, which stores it. Starting and stopping the
 * measurements only posts a notification; Values and Zero work on the atomics alone.
 */
#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qyx-service/utils/event_center.h"
#include "qyx/logger.h"

namespace qyx::hardwareInfo {

namespace {

std::atomic<double> g_cpu_usage{0};
std::atomic<double> g_cpu_temperature{0};
std::atomic<double> g_gpu_usage{0};
std::atomic<double> g_ram_usage{0};

struct ValueObserver {
  const char* name;
  void (*store)(double);
};
constexpr ValueObserver kValueObservers[] = {
    {kCPUUsage, handleCPUUsage},
    {kCPUTemperature, handleCPUTemperature},
    {kGPUUsage, handleGPUUsage},
    {kRAMUsage, handleRAMUsage},
};

// Without an event center the notification is dropped silently; a failed post is logged, and the
// caller learns of neither.
void Post(const char* name, const platform::notify::UserInfo& info) {
  auto center = utils::EventCenter();
  if (!center) return;
  if (auto status = center->post(name, info); !status.ok()) {
    QLOG_ERROR("Failed to post notification %s: %s", name, status.error().c_str());
  }
}

}  // namespace

qyx::Result<std::vector<platform::notify::Observer>> RegisterHardwareInfoObserver(platform::notify::Center& center) {
  std::vector<platform::notify::Observer> observers;
  for (const auto& o : kValueObservers) {
    // The callback captures a copy of the function pointer, so it depends on nothing local to this
    // loop.
    auto store = o.store;
    auto added = center.observe(o.name, [store](const std::string&, const platform::notify::UserInfo& info) {
      double value = 0;  // a missing or non-numeric value reads as 0
      if (auto it = info.find("value"); it != info.end()) value = it->second.asNumber().value_or(0);
      store(value);
    });
    // One failure fails the whole registration: the observers gathered so far are destroyed with
    // the vector on return.
    if (!added.ok()) return qyx::Error{added.error()};
    observers.push_back(std::move(added.value()));
  }
  return observers;
}

void RegisterObserver(std::stop_token stop) {
  QLOG_DEBUG("Register hardware info observer");
  std::vector<platform::notify::Observer> observers;
  if (auto center = utils::EventCenter()) {
    auto added = RegisterHardwareInfoObserver(*center);
    if (added.ok()) {
      observers = std::move(added.value());
    } else {
      QLOG_ERROR("Failed to observe hardware info: %s", added.error().c_str());
    }
  }
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wake-up goes back to waiting and only the stop
  // token ends it. The observers live in this frame, hence the blocking; the thread waits even
  // when registration failed.
  wake.wait(lock, stop, [] { return false; });
}

void startHardwareInfoObserver(int duration) {
  QLOG_DEBUG("Start hardware info observer");
  Post(kStartObserver, {{"duration", static_cast<int32_t>(duration)}});
}

void stopHardwareInfoObserver() {
  QLOG_DEBUG("Stop hardware info observer");
  Post(kStopObserver, {});
}

// Four separate loads: a reading stored meanwhile can appear beside older ones.
HardwareValues Values() {
  return {g_cpu_usage.load(), g_cpu_temperature.load(), g_gpu_usage.load(), g_ram_usage.load()};
}

void Zero() {
  g_cpu_usage = 0;
  g_cpu_temperature = 0;
  g_gpu_usage = 0;
  g_ram_usage = 0;
}

}  // namespace qyx::hardwareInfo

extern "C" {
void handleCPUUsage(double value) { qyx::hardwareInfo::g_cpu_usage = value; }
void handleCPUTemperature(double value) { qyx::hardwareInfo::g_cpu_temperature = value; }
void handleGPUUsage(double value) { qyx::hardwareInfo::g_gpu_usage = value; }
void handleRAMUsage(double value) { qyx::hardwareInfo::g_ram_usage = value; }
}
