#include "qyx/clock.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qyx::utils {
namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(pause);
      return true;
    }
    std::mutex mutex;  // only for the wait: nothing else notifies it
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
  }
};

class BootTimeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                        std::chrono::nanoseconds(ts.tv_nsec)));
  }
  // Waits in steps on the monotonic clock and checks the boot-time clock after each, so time spent
  // suspended counts; a stop request wakes the wait at once.
  bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop) override {
    const auto deadline = Now() + pause;
    std::mutex mutex;  // only for the wait: nothing else notifies it
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop.stop_requested()) return false;
      const auto left = deadline - Now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
      wake.wait_for(lock, stop, step, [] { return false; });
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

Clock& BootClock() {
  static BootTimeClock clock;
  return clock;
}

}  // namespace qyx::utils
