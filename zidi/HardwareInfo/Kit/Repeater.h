#pragma once
#include <functional>
#include <memory>

#include "Kit/Ticker.h"

namespace zidi {

enum class RepeaterState { paused = 0, running = 1 };

// A periodic timer in whole seconds on a Ticker. It starts paused; the first event comes one full
// period after the timer is started. A period below one second runs every second.
class Repeater {
 public:
  Repeater(std::shared_ptr<Ticker> ticker, int seconds, std::function<void()> callback);
  ~Repeater() = default;
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  void startTimer();
  void pauseTimer();
  void reschedule(int seconds, bool restart);
  RepeaterState state() const { return state_; }
  int seconds() const { return seconds_; }

 private:
  void armTimer(int seconds);

  std::shared_ptr<Ticker> ticker_;
  std::function<void()> callback_;
  RepeaterState state_ = RepeaterState::paused;
  int seconds_ = 1;
  TimerHandle timer_;
};

}  // namespace zidi
