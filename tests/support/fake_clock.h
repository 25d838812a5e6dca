#pragma once
// The clock for tests: time moves only when a pause is asked (kJump) or Advance is called, so a
// test checks the waits of the code without waiting itself.
//  - kJump: a pause returns at once, having moved the time by its length (code that pauses
//    between steps runs straight through, and the test reads the pauses it took);
//  - kStep: a pause blocks until the test advances time past its end or a stop is requested
//    (timers move one period at a time, as the test says).
// Every pause is recorded in both modes. Header-only, as the Clock interface it implements.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "qyx/clock.h"

namespace qyx::testing {

class FakeClock : public qyx::utils::Clock {
 public:
  enum class Mode { kJump, kStep };
  explicit FakeClock(Mode mode = Mode::kJump) : mode_(mode) {}

  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop) override {
    std::function<void()> hook;
    {
      std::unique_lock lock(mutex_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
      ++started_;
      if (mode_ == Mode::kJump) {
        now_ += pause;
        hook = on_sleep_;
      } else {
        const auto until = now_ + pause;
        ++sleepers_;
        changed_.notify_all();
        const bool woke = changed_.wait(lock, stop, [&] { return now_ >= until; });
        --sleepers_;
        changed_.notify_all();
        return woke && !stop.stop_requested();
      }
    }
    changed_.notify_all();
    if (hook) hook();
    return !stop.stop_requested();
  }

  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  void ClearPauses() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
  }
  // kJump: called on every pause, outside the clock's lock (to see what the code did before it).
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

  // kStep: waits (bounded by wall time, as a safety net) until exactly n pauses are in progress.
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
  const Mode mode_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> on_sleep_;
  int sleepers_ = 0;
  int started_ = 0;
};

}  // namespace qyx::testing
