#include "Kit/Ticker.h"

namespace zidi {

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : ticker_(std::move(other.ticker_)), id_(other.id_) {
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
  wake();
  return TimerHandle(weak_from_this(), id);
}

void Ticker::cancel(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(lock_);
  entries_.erase(id);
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
    if (it->second.due <= limit && (chosen == entries_.end() || it->second.due < chosen->second.due)) {
      chosen = it;
    }
  }
  if (chosen == entries_.end()) return false;
  std::uint64_t id = chosen->first;
  auto tick = chosen->second.tick;
  if (chosen->second.period.count() > 0) {
    chosen->second.due += chosen->second.period;
  } else {
    entries_.erase(chosen);
  }
  running_ = id;
  runningThread_ = std::this_thread::get_id();
  lock.unlock();
  (*tick)();
  lock.lock();
  running_ = 0;
  runningThread_ = std::thread::id();
  changed_.notify_all();
  return true;
}

std::shared_ptr<ThreadTicker> ThreadTicker::Create() {
  auto ticker = std::shared_ptr<ThreadTicker>(new ThreadTicker());
  ticker->thread_ = std::thread([raw = ticker.get()] { raw->run(); });
  return ticker;
}

ThreadTicker::~ThreadTicker() { stop(); }

void ThreadTicker::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThreadTicker::run() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    auto due = earliestDue();
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (*due > now()) {
      changed_.wait_until(lock, *due);
      continue;
    }
    runOneDue(now(), lock);
  }
}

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
    if (*due > clock_) clock_ = *due;
    runOneDue(clock_, lock);
  }
  clock_ = target;
}

}  // namespace zidi
