#include "qyx/clock.h"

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

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace qyx::utils
