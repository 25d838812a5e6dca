#pragma once
// A clock for ticker tests: a pause blocks until the test advances time past its end (or a stop
// is requested), so a test moves the tickers one period at a time and never waits on wall time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "qyx-service/utils/clock.h"

namespace testsupport {

class StepClock : public qyx::utils::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const auto until = now_ + pause;
    ++sleepers_;
    ++started_;
    changed_.notify_all();
    const bool woke = changed_.wait(lock, stop, [&] { return now_ >= until; });
    --sleepers_;
    changed_.notify_all();
    return woke && !stop.stop_requested();
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Waits (bounded by wall time, as a safety net) until exactly n pauses are in progress.
  bool WaitSleepers(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ == n; });
  }
  // Waits until n pauses have begun since the clock was made.
  bool WaitPauses(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= n; });
  }
  int Sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point now_{};
  int sleepers_ = 0;
  int started_ = 0;
};

}  // namespace testsupport
