#pragma once
// Time as an input: pauses (serial retries, the gap between the reports of a multi-report
// exchange, the task runner's back-off, tickers) wait through a Clock, so tests pass a fake one
// (tests/support/fake_clock.h) and never wait on the wall clock.
#include <chrono>
#include <stop_token>

namespace qyx::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `pause`, or less when `stop` is requested; false when a stop ended the wait.
  virtual bool SleepFor(std::chrono::nanoseconds pause, std::stop_token stop = {}) = 0;
};

// The monotonic clock of the process.
Clock& SystemClock();

// CLOCK_BOOTTIME: monotonic, and keeps counting while the computer is suspended, so a pause of a
// second after a resume has already passed. Its Now() has another epoch than SystemClock's.
Clock& BootClock();

}  // namespace qyx::utils
