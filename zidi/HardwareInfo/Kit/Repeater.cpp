/*
 * Drives a callback from a ticker that exists only while the state is running; pausing destroys it
 * and starting builds a new one with the current period.
 */
#include "zidi/HardwareInfo/Kit/Repeater.h"

namespace zidi {

Repeater::Repeater(qyx::utils::Clock& clock, int seconds, std::function<void()> callback)
    : clock_(clock), callback_(std::move(callback)) {
  armTimer(seconds);
}

void Repeater::armTimer(int seconds) { seconds_ = seconds < 1 ? 1 : seconds; }

void Repeater::startTimer() {
  if (state_ == RepeaterState::running) return;
  timer_ = std::make_unique<qyx::utils::Ticker>(
      std::chrono::seconds(seconds_), false,
      [this] {
        callback_();
        return true;
      },
      clock_);
  state_ = RepeaterState::running;
}

void Repeater::pauseTimer() {
  if (state_ != RepeaterState::running) return;
  timer_.reset();
  state_ = RepeaterState::paused;
}

void Repeater::reschedule(int seconds, bool restart) {
  // The old ticker must be gone before the direct callback below, or both could run the callback
  // at once.
  pauseTimer();
  armTimer(seconds);
  if (restart) {
    callback_();
    startTimer();
  }
}

}  // namespace zidi
