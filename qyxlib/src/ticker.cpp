#include "qyx/ticker.h"

#include <algorithm>
#include <utility>

namespace qyx::utils {

Ticker::Ticker(std::chrono::nanoseconds period, bool tick_at_start, std::function<bool()> tick, Clock& clock) {
  task_ = RunTaskSafe(
      "ticker", [period, tick_at_start, tick = std::move(tick), &clock](std::stop_token stop) {
        if (tick_at_start && (stop.stop_requested() || !tick())) return;
        auto next = clock.Now() + period;
        while (!stop.stop_requested()) {
          const auto now = clock.Now();
          if (next <= now) {  // ticks missed while a slow tick ran are dropped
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

std::chrono::seconds PeriodOf(int64_t duration_ms) {
  constexpr std::chrono::seconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);
  if (duration_ms < 1000) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(duration_ms / 1000), kMaxPeriod);
}

void TickerTable::Start(const std::string& key, std::chrono::nanoseconds period, bool tick_at_start,
                        std::function<void()> tick, Clock& clock) {
  std::unique_ptr<Ticker> old;
  {
    std::lock_guard lock(mutex_);
    auto it = tickers_.find(key);
    if (it != tickers_.end()) {
      old = std::move(it->second.ticker);
      old->Stop();
    }
    const uint64_t id = next_id_++;
    // Made under the lock so the task cannot look itself up before it is filed.
    auto ticker = std::make_unique<Ticker>(
        period, tick_at_start,
        [this, key, id, tick = std::move(tick), first = tick_at_start]() mutable {
          if (first) {
            first = false;
          } else if (!Holds(key, id)) {
            return false;
          }
          tick();
          return true;
        },
        clock);
    tickers_[key] = Entry{id, std::move(ticker)};
  }
  old.reset();  // joined outside the lock
}

bool TickerTable::Clear(const std::string& key) {
  std::unique_ptr<Ticker> old;
  {
    std::lock_guard lock(mutex_);
    auto it = tickers_.find(key);
    if (it == tickers_.end()) return false;
    old = std::move(it->second.ticker);
    tickers_.erase(it);
    old->Stop();
  }
  old.reset();
  return true;
}

void TickerTable::ClearAll() {
  std::map<std::string, Entry> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(tickers_);
    for (auto& [key, entry] : old) entry.ticker->Stop();  // all stop at once, then each is joined
  }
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

bool TickerTable::Holds(const std::string& key, uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = tickers_.find(key);
  return it != tickers_.end() && it->second.id == id;
}

}  // namespace qyx::utils
