#pragma once
#include <functional>
#include <memory>

#include "qyx/clock.h"
#include "qyx/ticker.h"

namespace zidi {

enum class RepeaterState { paused = 0, running = 1 };

// A periodic timer in whole seconds on the shared ticker facility, waiting on the given clock. It
// starts paused; the first event comes one full period after the timer is started. A period below
// one second runs every second. Pausing (or destroying) waits for an event that is running.
class Repeater {
 public:
  Repeater(qyx::utils::Clock& clock, int seconds, std::function<void()> callback);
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

  qyx::utils::Clock& clock_;
  std::function<void()> callback_;
  RepeaterState state_ = RepeaterState::paused;
  int seconds_ = 1;
  std::unique_ptr<qyx::utils::Ticker> timer_;
};

}  // namespace zidi
