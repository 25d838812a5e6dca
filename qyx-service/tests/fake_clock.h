#pragma once
// A clock for tests: time moves only when a pause is asked or Advance is called, and every pause
// is recorded, so a test checks the waits of the code without waiting itself.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "qyx-service/utils/clock.h"

namespace testsupport {

class FakeClock : public qyx::utils::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
      now_ += pause;
      hook = on_sleep_;
    }
    if (hook) hook();
    return !stop.stop_requested();
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  void ClearPauses() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
  }
  // Called on every pause, outside the clock's lock (to see what the code did before it).
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> on_sleep_;
};

}  // namespace testsupport
