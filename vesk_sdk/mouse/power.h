#pragma once
// Periodic power reports: one timer per mouse (by serial number) whose task queries the mouse's
// power through the device service and pushes the result to the web framework as an XML event.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::mouse {

// Time source of the tickers. The real one is the steady clock; tests pass one they advance.
class TickClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks on cv (lock held on entry and return) until notified or, on this clock, deadline.
  // May return early; the caller checks again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

TickClock& SteadyTickClock();

// "<cmd>003</cmd><event_index>..</event_index><power>..</power><charging>..</charging>" inside the
// mouse event frame; the product id and the serial number are XML-escaped.
std::string PowerEventText(const std::string& product_id, const std::string& serial_number,
                           int64_t event_index, uint8_t power, uint8_t charging);

// The ticker table and its tasks. Destroying it stops every timer and joins every task, so no
// task outlives the library (the library's instance is destroyed when it is unloaded).
class PowerTickers {
 public:
  explicit PowerTickers(TickClock& clock);
  ~PowerTickers();
  PowerTickers(const PowerTickers&) = delete;
  PowerTickers& operator=(const PowerTickers&) = delete;

  // The library's table, on the steady clock.
  static PowerTickers& Instance();

  // Stops every timer and joins every task; later requests start timers again.
  void StopAll();

  // Stops the serial number's timer, if any; then, when on and timer / 1000 >= 1 s, starts a new
  // one with that period whose task sends reports carrying event_index.
  void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number,
                              bool on, int64_t timer_ms, int64_t event_index);

  // Serial numbers with a running timer (for tests).
  std::vector<std::string> Serials() const;
  // Wakes every waiting task so it looks at the clock again (a test clock calls it after moving).
  void Wake();

 private:
  struct Ticker {
    std::string product_id;
    std::string serial_number;
    int64_t event_index = 0;
    std::chrono::seconds period{0};
    TickClock::TimePoint next;
    bool stopped = false;  // guarded by PowerTickers::mutex_
    std::atomic<bool> done{false};  // the task has returned
    std::thread thread;
  };

  void Run(Ticker* ticker);
  void Tick(Ticker& ticker);
  bool Stopped(const Ticker& ticker);
  // Caller holds mutex_: marks the entry stopped and moves it to retired_.
  void StopLocked(const std::string& serial_number);
  // Joins retired tasks that have ended (caller does not hold mutex_).
  void ReapRetired();

  TickClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::unique_ptr<Ticker>> table_;
  std::vector<std::unique_ptr<Ticker>> retired_;
  std::mutex reap_mutex_;  // one joiner at a time
};

// Stops and joins the tasks of the library's table, if it exists. The library calls it when it is
// unloaded, before any of its static objects (which a task inside an exchange still uses) goes.
void StopLibraryTickers();

// The library's entry point for command "13".
void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number,
                            bool on, int64_t timer_ms, int64_t event_index);

// Sends one XML device event to the web framework (GET /alert?msg=...); the outcome is ignored.
void Alert(const std::string& event_text);

}  // namespace vesk::mouse
