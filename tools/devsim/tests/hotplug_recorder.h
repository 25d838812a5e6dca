#pragma once
// Collects hot-plug callbacks (arrivals and removals, in order) and lets a test wait for a count;
// and the check that a source may be stopped from its own callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// Starts `source` with an arrival callback that stops the source from inside its first call;
// true once that first call has stopped it (within 5 s). `calls` counts every arrival callback.
inline ::testing::AssertionResult StartThenStopFromFirstCallback(platform::hotplug::Source& source,
                                                                 std::atomic<int>& calls) {
  auto stopped = std::make_shared<std::promise<void>>();
  auto status = source.Start(
      [&source, &calls, stopped](const platform::hotplug::HidInterface&) {
        if (++calls == 1) {
          source.Stop();
          stopped->set_value();
        }
      },
      nullptr);
  if (!status.ok()) return ::testing::AssertionFailure() << "start failed: " << status.error();
  if (stopped->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "the first callback never came";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace devsim
