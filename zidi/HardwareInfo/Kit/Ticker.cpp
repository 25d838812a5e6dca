/*
 * Keeps timed work in one table under a mutex and runs what falls due one tick at a time, with the
 * mutex released during the tick. Scheduling stores an entry, wakes the waiting loop and returns a
 * handle whose cancel removes the entry. The threaded ticker alternates between due ticks and an
 * interruptible clock wait; the manual one steps its own clock through the due times on the
 * caller's thread. Both pick and run ticks through the same code.
 */
#include "Kit/Ticker.h"

namespace zidi {

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : ticker_(std::move(other.ticker_)), id_(other.id_) {
  // A zero id marks the moved-from handle as empty, so its destructor does not cancel the timer
  // that now belongs to this one.
  other.id_ = 0;
}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    ticker_ = std::move(other.ticker_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void TimerHandle::cancel() {
  if (id_ == 0) return;
  if (auto ticker = ticker_.lock()) ticker->cancel(id_);
  id_ = 0;
}

TimerHandle Ticker::schedule(Millis first, Millis period, std::function<void()> tick) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextId_++;
    entries_[id] = Entry{now() + first, period, std::make_shared<std::function<void()>>(std::move(tick))};
  }
  changed_.notify_all();
  // Called after the guarded block, because the threaded ticker's wake() takes lock_ itself.
  wake();
  return TimerHandle(weak_from_this(), id);
}

void Ticker::cancel(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(lock_);
  entries_.erase(id);
  // Ticks run one at a time, so on the running thread the current tick is the caller, and waiting
  // for it would never end.
  if (runningThread_ != std::this_thread::get_id()) {
    changed_.wait(lock, [&] { return running_ != id; });
  }
  lock.unlock();
  changed_.notify_all();
  wake();
}

std::size_t Ticker::scheduledCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

std::vector<Millis> Ticker::periods() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Millis> result;
  for (const auto& [id, entry] : entries_) result.push_back(entry.period);
  return result;
}

bool Ticker::waitForPeriods(const std::vector<Millis>& wanted, Millis timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] {
    std::vector<Millis> current;
    for (const auto& [id, entry] : entries_) current.push_back(entry.period);
    return current == wanted;
  });
}

std::optional<std::chrono::steady_clock::time_point> Ticker::earliestDue() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [id, entry] : entries_) {
    if (!earliest || entry.due < *earliest) earliest = entry.due;
  }
  return earliest;
}

bool Ticker::runOneDue(std::chrono::steady_clock::time_point limit,
                       std::unique_lock<std::mutex>& lock) {
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The strict comparison gives a tie to the lower id, the timer scheduled first.
    if (it->second.due <= limit && (chosen == entries_.end() || it->second.due < chosen->second.due)) {
      chosen = it;
    }
  }
  if (chosen == entries_.end()) return false;
  std::uint64_t id = chosen->first;
  // The shared pointer keeps the function alive when the tick cancels its own timer and so erases
  // the entry.
  auto tick = chosen->second.tick;
  if (chosen->second.period.count() > 0) {
    // Counted from the old due time, so lateness does not add up: due at 100 with period 50 and
    // run at 130, the next is due at 150.
    chosen->second.due += chosen->second.period;
  } else {
    entries_.erase(chosen);
  }
  running_ = id;
  runningThread_ = std::this_thread::get_id();
  lock.unlock();
  // A tick that fails still ends as running, so cancel() never waits for it for ever.
  struct Done {
    Ticker& ticker;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      ticker.running_ = 0;
      ticker.runningThread_ = std::thread::id();
      ticker.changed_.notify_all();
    }
  } done{*this, lock};
  (*tick)();
  return true;
}

std::shared_ptr<ThreadTicker> ThreadTicker::Create(qyx::utils::Clock& clock) {
  auto ticker = std::shared_ptr<ThreadTicker>(new ThreadTicker(clock));
  ticker->task_ = qyx::utils::RunTaskSafe(
      "hw-ticker", [raw = ticker.get()](std::stop_token stop) { raw->run(stop); }, qyx::utils::Backoff{}, clock);
  return ticker;
}

ThreadTicker::~ThreadTicker() { stop(); }

void ThreadTicker::stop() {
  if (!task_) return;
  task_->RequestStop();
  wake();
  task_->Join();  // returns at once on the task itself
}

void ThreadTicker::wake() {
  std::lock_guard<std::mutex> guard(lock_);
  pause_.request_stop();
}

void ThreadTicker::run(std::stop_token stop) {
  // A wait with no timer due: long, as a new timer or a stop ends it anyway.
  constexpr auto kIdleWait = std::chrono::hours(1);
  // Registered before lock_ is taken: if a stop was already requested, wake() runs right here and
  // locks the same mutex.
  std::stop_callback on_stop(stop, [this] { wake(); });
  std::unique_lock<std::mutex> lock(lock_);
  while (!stop.stop_requested()) {
    const auto due = earliestDue();
    const auto current = clock_.Now();
    if (due && *due <= current) {
      runOneDue(current, lock);
      continue;
    }
    // Renewed while lock_ is held, so a wake() that comes after the due time was read has to wait
    // for the unlock and then ends this very wait.
    pause_ = std::stop_source();
    const std::stop_token woken = pause_.get_token();
    lock.unlock();
    (void)clock_.SleepFor(due ? std::chrono::nanoseconds(*due - current) : std::chrono::nanoseconds(kIdleWait), woken);
    lock.lock();
  }
}

// Does not lock, since schedule() calls it with lock_ already held.
std::chrono::steady_clock::time_point ManualTicker::now() const { return clock_; }

Millis ManualTicker::elapsed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::chrono::duration_cast<Millis>(clock_.time_since_epoch());
}

void ManualTicker::advance(Millis step) {
  std::unique_lock<std::mutex> lock(lock_);
  auto target = clock_ + step;
  for (;;) {
    auto due = earliestDue();
    if (!due || *due > target) break;
    // The clock stands at the due time during the tick, so a timer scheduled by the tick counts
    // from there. With a period of 300 ms, advance(1000) from zero ticks at 300, 600 and 900 and
    // ends at 1000.
    if (*due > clock_) clock_ = *due;
    runOneDue(clock_, lock);
  }
  clock_ = target;
}

}  // namespace zidi
