/*
 * Calls functions periodically: Ticker gives one callback its own task, while TickerTable serves
 * many keyed callbacks from one shared task. The table's Run takes the first deadline in due_,
 * sleeps until then, runs the tick without the mutex and files the next deadline. Start wakes the
 * sleeper when a new deadline is earlier, and removal waits for a running tick unless it is called
 * from that tick's thread. A generation number tells a task that it has been replaced. Tasks are
 * joined and callbacks destroyed outside the mutex, since Run needs it to finish and a callback's
 * captures may call back into the table.
 */
#include "qyx/ticker.h"

#include <algorithm>
#include <utility>

#include "qyx/logger.h"

namespace qyx::utils {

Ticker::Ticker(std::chrono::nanoseconds period, bool tick_at_start, std::function<bool()> tick, Clock& clock) {
  // The task keeps a reference to the clock, which must outlive it. A tick that returns false ends
  // the ticker.
  task_ = RunTaskSafe(
      "ticker", [period, tick_at_start, tick = std::move(tick), &clock](std::stop_token stop) {
        if (tick_at_start && (stop.stop_requested() || !tick())) return;
        auto next = clock.Now() + period;
        while (!stop.stop_requested()) {
          const auto now = clock.Now();
          if (next <= now) {  // ticks missed while a slow tick ran are dropped
            // Moves to the first deadline after now while keeping the rhythm: with period 10, next
            // 20 and now 45, it adds (25 / 10 + 1) * 10 = 30 and gives 50. The period must not be
            // zero.
            next += ((now - next) / period + 1) * period;
          }
          if (!clock.SleepFor(next - now, stop)) return;
          next += period;
          if (stop.stop_requested() || !tick()) return;
        }
      },
      Backoff{}, clock);
}

Ticker::~Ticker() {
  Stop();
  Join();
}

void Ticker::Stop() {
  if (task_) task_->RequestStop();
}

void Ticker::Join() {
  if (task_) task_->Join();
}

// Whole seconds, rounded down: 2500 gives 2, and anything below 1000, negatives included, gives 0.
// The cap of 36500 days still fits a signed 64-bit count of nanoseconds.
std::chrono::seconds PeriodOf(int64_t duration_ms) {
  constexpr std::chrono::seconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);
  if (duration_ms < 1000) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(duration_ms / 1000), kMaxPeriod);
}

TickerTable::~TickerTable() {
  ClearAll();
  std::unique_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    task_running_ = false;
    WakeLocked();
    task = std::move(task_);
  }
  if (task) task->RequestStop();
  task.reset();  // joined
}

// A stop source can fire just once, so Run makes a new one before each sleep.
void TickerTable::WakeLocked() { wake_.request_stop(); }

// Hands the callback back for the caller to destroy after unlocking. The wait releases the mutex,
// so the table may have changed by the time this returns.
std::shared_ptr<std::function<void()>> TickerTable::RemoveLocked(std::unique_lock<std::mutex>& lock,
                                                                 std::map<std::string, Entry>::iterator it) {
  auto tick = std::move(it->second.tick);
  const uint64_t id = it->second.id;
  due_.erase(Due{it->second.next, id, it->first});  // not queued while its tick runs
  tickers_.erase(it);
  // On the table's own thread the running tick is the caller, and waiting for it would never end.
  if (running_id_ == id && std::this_thread::get_id() != task_thread_) {
    tick_done_.wait(lock, [&] { return running_id_ != id; });
  }
  return tick;
}

// Gives the task to the caller, who must stop and join it after unlocking; null when there is
// nothing to end.
std::unique_ptr<Task> TickerTable::EndTaskIfEmptyLocked() {
  // The task itself (a tick that cleared its own table) ends at its next look at the queue.
  if (!tickers_.empty() || !task_ || std::this_thread::get_id() == task_thread_) return nullptr;
  ++generation_;
  task_running_ = false;
  WakeLocked();
  return std::move(task_);
}

void TickerTable::Start(const std::string& key, std::chrono::nanoseconds period, bool tick_at_start,
                        std::function<void()> tick, Clock& clock) {
  std::shared_ptr<std::function<void()>> old;
  std::unique_ptr<Task> ended;
  {
    std::unique_lock lock(mutex_);
    if (auto it = tickers_.find(key); it != tickers_.end()) old = RemoveLocked(lock, it);
    if (!task_running_) {
      ended = std::move(task_);  // a task that ended by itself
      // The clock is taken when a task starts; tickers added while it runs are timed by that same
      // clock.
      clock_ = &clock;
      const uint64_t generation = ++generation_;
      // The new thread blocks on the mutex in Run until this method has filed the entry, so it
      // does not find an empty queue and quit.
      task_ = RunTaskSafe(
          "ticker", [this, generation](std::stop_token stop) { Run(stop, generation); }, Backoff{}, clock);
      task_running_ = true;
    }
    Entry entry;
    entry.id = next_id_++;
    entry.period = period;
    entry.first = tick_at_start;
    entry.next = tick_at_start ? clock_->Now() : clock_->Now() + period;
    entry.tick = std::make_shared<std::function<void()>>(std::move(tick));
    due_.emplace(entry.next, entry.id, key);
    if (sleeping_ && entry.next < sleeping_until_) WakeLocked();
    tickers_[key] = std::move(entry);
  }
  ended.reset();  // joined outside the lock
  old.reset();
}

void TickerTable::Run(std::stop_token stop, uint64_t generation) {
  std::unique_lock lock(mutex_);
  // Also checked when the runner calls Run again after a throwing tick, as the table may have
  // moved on to another task during the pause.
  if (generation_ != generation) return;
  task_thread_ = std::this_thread::get_id();
  Clock& clock = *clock_;
  while (!stop.stop_requested() && generation_ == generation) {
    if (due_.empty()) {  // no ticker left: the next start makes a new task
      // Changed under the same lock as the check for an empty queue, so a concurrent Start either
      // is seen here or makes a new task.
      task_running_ = false;
      return;
    }
    const auto [when, id, key] = *due_.begin();
    const auto now = clock.Now();
    if (when > now) {
      // Made before the mutex is released, so a Start that gets in during the sleep fires this
      // source and not a spent one.
      wake_ = std::stop_source();
      const std::stop_token woken = wake_.get_token();
      sleeping_ = true;
      sleeping_until_ = when;
      lock.unlock();
      clock.SleepFor(when - now, woken);
      lock.lock();
      sleeping_ = false;
      continue;
    }
    due_.erase(due_.begin());
    // The shared copy keeps the callback alive if its entry is removed while it runs.
    auto tick = tickers_.at(key).tick;
    running_id_ = id;
    // After the tick: the next deadline of the ticker, when it is still the one filed.
    auto after = [&, when = when, id = id, key = key] {
      running_id_ = 0;
      tick_done_.notify_all();
      auto it = tickers_.find(key);
      // A tick may clear or restart its own key; a restarted ticker has a new id and has already
      // filed its own deadline.
      if (it == tickers_.end() || it->second.id != id) return;
      Entry& e = it->second;
      const auto end = clock.Now();
      if (e.first) {
        e.first = false;
        e.next = end + e.period;
      } else {
        e.next = when + e.period;
        // With when 100, period 10 and end 125, next is first 110, then moves by (15 / 10 + 1) *
        // 10 = 20 to 130.
        if (e.next <= end) e.next += ((end - e.next) / e.period + 1) * e.period;  // missed ticks are dropped
      }
      due_.emplace(e.next, id, key);
    };
    lock.unlock();
    try {
      (*tick)();
    } catch (...) {
      tick.reset();
      lock.lock();
      after();
      throw;  // the runner logs it and starts the task again
    }
    // Released before the lock is taken, so that captures are not destroyed under the mutex.
    tick.reset();
    lock.lock();
    after();
  }
}

bool TickerTable::Clear(const std::string& key) {
  std::shared_ptr<std::function<void()>> old;
  std::unique_ptr<Task> ended;
  {
    std::unique_lock lock(mutex_);
    auto it = tickers_.find(key);
    if (it == tickers_.end()) return false;
    old = RemoveLocked(lock, it);
    ended = EndTaskIfEmptyLocked();
  }
  if (ended) ended->RequestStop();
  ended.reset();
  old.reset();
  return true;
}

void TickerTable::ClearAll() {
  std::vector<std::shared_ptr<std::function<void()>>> old;
  std::unique_ptr<Task> ended;
  {
    std::unique_lock lock(mutex_);
    const uint64_t running = running_id_;
    for (auto& [key, entry] : tickers_) old.push_back(std::move(entry.tick));
    tickers_.clear();
    due_.clear();
    if (running != 0 && std::this_thread::get_id() != task_thread_) {
      tick_done_.wait(lock, [&] { return running_id_ != running; });
    }
    ended = EndTaskIfEmptyLocked();
  }
  if (ended) ended->RequestStop();
  ended.reset();
  old.clear();
}

bool TickerTable::Has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return tickers_.count(key) != 0;
}

size_t TickerTable::Size() const {
  std::lock_guard lock(mutex_);
  return tickers_.size();
}

// Writes at most one line a second for all devices together. If five calls come within a second,
// the first is logged and four are counted; the next call after that second reports 4 more.
void MissingDeviceLog::Note(const std::string& product_id, const std::string& serial_number, Clock& clock) {
  size_t others = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock.Now();
    if (written_ && now - last_ < std::chrono::seconds(1)) {
      ++unwritten_;
      return;
    }
    written_ = true;
    last_ = now;
    others = std::exchange(unwritten_, 0);
  }
  if (others == 0) {
    QLOG_WARN("Timer device not connected: %s %s", product_id.c_str(), serial_number.c_str());
  } else {
    QLOG_WARN("Timer device not connected: %s %s (and %zu more since the last such line)", product_id.c_str(),
              serial_number.c_str(), others);
  }
}

}  // namespace qyx::utils
