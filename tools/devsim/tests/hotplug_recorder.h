#pragma once
// Collects hot-plug callbacks (arrivals and removals, in order) and lets a test wait for a count.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/hotplug/hotplug_source.h"

namespace devsim {

struct HotplugRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, platform::hotplug::HidInterface>> events;  // (arrived, interface)

  void Add(bool added, const platform::hotplug::HidInterface& i) {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(added, i);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
  }
  std::vector<std::pair<bool, platform::hotplug::HidInterface>> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

}  // namespace devsim
