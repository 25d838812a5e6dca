#pragma once
// Timers of the hardware monitor. A Ticker runs repeating and one-off work; the real one on a
// task of the shared timer facility (qyx/task.h), waiting on an injected Clock (qyx/clock.h), the
// manual one when a test advances its clock, so no test sleeps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "qyx/clock.h"
#include "qyx/task.h"

namespace zidi {

using Millis = std::chrono::milliseconds;

class Ticker;

// One scheduled timer. cancel() (or destruction) stops it: a tick that is running on another
// thread is waited for; from inside its own tick cancel() returns at once. No tick runs after.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(std::weak_ptr<Ticker> ticker, std::uint64_t id) : ticker_(std::move(ticker)), id_(id) {}
  TimerHandle(TimerHandle&& other) noexcept;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel();
  bool active() const { return id_ != 0; }

 private:
  std::weak_ptr<Ticker> ticker_;
  std::uint64_t id_ = 0;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  virtual ~Ticker() = default;
  // `tick` runs `first` from now, then every `period` (a period of zero runs it once).
  TimerHandle schedule(Millis first, Millis period, std::function<void()> tick);
  // How many timers are scheduled now (an idle monitor has none).
  std::size_t scheduledCount() const;
  // The periods of the scheduled timers, in the order they were scheduled.
  std::vector<Millis> periods() const;
  // Waits until the periods of the scheduled timers equal `wanted` (tests whose timers are
  // scheduled from another thread); false after `timeout`.
  bool waitForPeriods(const std::vector<Millis>& wanted, Millis timeout);

 protected:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    Millis period;
    std::shared_ptr<std::function<void()>> tick;
  };
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void wake() {}

  // Runs the earliest entry due at `limit` (or returns false when none is due).
  bool runOneDue(std::chrono::steady_clock::time_point limit, std::unique_lock<std::mutex>& lock);
  std::optional<std::chrono::steady_clock::time_point> earliestDue() const;

  mutable std::mutex lock_;  // guards entries_, running_
  std::condition_variable changed_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id runningThread_;

 private:
  friend class TimerHandle;
  void cancel(std::uint64_t id);
};

// The real ticker: one task runs every tick, one at a time, in due order. Time comes from the
// clock (the process's steady clock unless a test gives its fake one); a new or cancelled timer,
// and stop(), end the current wait at once. The task is joined by stop() and the destructor.
class ThreadTicker final : public Ticker {
 public:
  static std::shared_ptr<ThreadTicker> Create(qyx::utils::Clock& clock = qyx::utils::SystemClock());
  ~ThreadTicker() override;
  void stop();

 private:
  explicit ThreadTicker(qyx::utils::Clock& clock) : clock_(clock) {}
  std::chrono::steady_clock::time_point now() const override { return clock_.Now(); }
  void wake() override;
  void run(std::stop_token stop);

  qyx::utils::Clock& clock_;
  std::stop_source pause_;  // ends the current wait; guarded by lock_
  std::unique_ptr<qyx::utils::Task> task_;
};

// A ticker for tests: time moves only when advance() is called, and the ticks run on the caller.
class ManualTicker final : public Ticker {
 public:
  static std::shared_ptr<ManualTicker> Create() {
    return std::shared_ptr<ManualTicker>(new ManualTicker());
  }
  // Moves the clock forward by `step`, running every tick that falls due, in order.
  void advance(Millis step);
  Millis elapsed() const;

 private:
  ManualTicker() = default;
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::steady_clock::time_point clock_{};
};

}  // namespace zidi
