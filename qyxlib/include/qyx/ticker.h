#pragma once
// The one periodic-timer facility (the service's display timers and power tickers, the mouse
// library's power tickers, the shared app library's pauses). A Ticker runs its function on a task
// of its own under RunTaskSafe, waiting on a Clock between ticks, so tests drive it with a fake
// clock. Stopping wakes the wait at once; destroying a ticker stops and joins it.
//
// A TickerTable keeps at most one ticker per key and runs all of them on one task of its own
// (started with the table's first ticker, ended with its last), one tick at a time in deadline
// order: thousands of keys cost one thread, not one each. Clearing or replacing a key whose tick
// is running waits for that tick (outside the table's lock), so a tick never outlives its entry.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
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
  ~TickerTable();

  // Files a new ticker under `key`, replacing the old one (a tick of it that is running is waited
  // for). The first tick at once when `tick_at_start`, else one period after the start; a tick
  // that overruns drops the ticks it missed. The table's task waits on the clock of the start
  // that found the table empty: the tickers of one table share their clock.
  void Start(const std::string& key, std::chrono::nanoseconds period, bool tick_at_start, std::function<void()> tick,
             Clock& clock);
  // Stops and removes the ticker of `key`; false when there was none.
  bool Clear(const std::string& key);
  void ClearAll();
  bool Has(const std::string& key) const;
  size_t Size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    uint64_t id = 0;
    std::chrono::nanoseconds period{};
    TimePoint next{};
    bool first = false;  // the tick at start: the next one is a period after it ends
    std::shared_ptr<std::function<void()>> tick;
  };
  // A queued deadline: when, the entry's id (ties in start order), its key.
  using Due = std::tuple<TimePoint, uint64_t, std::string>;

  void Run(std::stop_token stop, uint64_t generation);
  // Takes `it` out of the queue and the table; waits for its tick when one is running (not on
  // the table's own task). Its function is handed back, to be let go outside the lock.
  std::shared_ptr<std::function<void()>> RemoveLocked(std::unique_lock<std::mutex>& lock,
                                                      std::map<std::string, Entry>::iterator it);
  // The task, when the table has just become empty, to be stopped and joined outside the lock.
  std::unique_ptr<Task> EndTaskIfEmptyLocked();
  void WakeLocked();

  mutable std::mutex mutex_;  // guards the fields below; never held while a tick runs or a task is joined
  std::condition_variable tick_done_;
  std::map<std::string, Entry> tickers_;
  std::set<Due> due_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;  // the entry whose tick runs now; 0 when none
  std::unique_ptr<Task> task_;
  bool task_running_ = false;  // task_ serves the table (else it has ended or is ending)
  Clock* clock_ = nullptr;     // the task's clock
  uint64_t generation_ = 0;    // the task's; a task of an older one ends
  std::thread::id task_thread_;
  bool sleeping_ = false;  // the task waits for sleeping_until_ (a nearer deadline wakes it)
  TimePoint sleeping_until_{};
  std::stop_source wake_;  // ends the task's current wait
};

// The log of timers whose device is not connected. A ticker notes its device missing once, when
// it first finds it so (again after it was back), never every tick; and however many tickers note
// theirs, one line a second at most is written: the first note of a second with its device, the
// others counted into the next line.
class MissingDeviceLog {
 public:
  void Note(const std::string& product_id, const std::string& serial_number, Clock& clock);

 private:
  std::mutex mutex_;  // guards the fields below
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
  size_t unwritten_ = 0;
};

}  // namespace qyx::utils
