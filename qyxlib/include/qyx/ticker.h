#pragma once
// The one periodic-timer facility (the service's display timers and power tickers, the mouse
// library's power tickers, the shared app library's pauses). A ticker runs its
// function on a task of its own under RunTaskSafe, waiting on a Clock between ticks, so tests
// drive it with a fake clock. Stopping wakes the wait at once; destroying a ticker stops and
// joins it. A TickerTable keeps at most one ticker per key and always joins the tickers it lets
// go of outside its lock, so a task that looks itself up in the table at a tick never deadlocks
// with the thread that clears it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qyx/clock.h"
#include "qyx/task.h"

namespace qyx::utils {

class Ticker {
 public:
  // `tick` runs at once when `tick_at_start`, then once per `period` (measured from the start, so
  // a slow tick does not shift the later ones; ticks that were missed are dropped). A tick that
  // returns false ends the ticker. `period` must be positive.
  Ticker(std::chrono::nanoseconds period, bool tick_at_start, std::function<bool()> tick,
         Clock& clock = SystemClock());
  ~Ticker();  // Stop, then Join
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  void Join();

 private:
  std::unique_ptr<Task> task_;
};

// The whole-second period of a duration in milliseconds (rounded down), as the display timers and
// power tickers take it; 0 (start nothing) below one second. Capped at a hundred years, so that no
// deadline overflows the clock's arithmetic.
std::chrono::seconds PeriodOf(int64_t duration_ms);

class TickerTable {
 public:
  ~TickerTable() { ClearAll(); }

  // Files a new ticker under `key` (replacing and joining the old one). Each tick first checks
  // that this ticker is still the one filed under `key`; when it is not, the ticker ends.
  // The first tick at once when `tick_at_start` (that one without the check).
  void Start(const std::string& key, std::chrono::nanoseconds period, bool tick_at_start, std::function<void()> tick,
             Clock& clock);
  // Stops and removes the ticker of `key`; false when there was none.
  bool Clear(const std::string& key);
  void ClearAll();
  bool Has(const std::string& key) const;
  size_t Size() const;

 private:
  struct Entry {
    uint64_t id = 0;
    std::unique_ptr<Ticker> ticker;
  };
  bool Holds(const std::string& key, uint64_t id) const;

  mutable std::mutex mutex_;  // guards the fields below; never held while joining a ticker
  std::map<std::string, Entry> tickers_;
  uint64_t next_id_ = 1;
};

}  // namespace qyx::utils
