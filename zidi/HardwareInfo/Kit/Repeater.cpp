#include "Kit/Repeater.h"

namespace zidi {

Repeater::Repeater(std::shared_ptr<Ticker> ticker, int seconds, std::function<void()> callback)
    : ticker_(std::move(ticker)), callback_(std::move(callback)) {
  armTimer(seconds);
}

void Repeater::armTimer(int seconds) { seconds_ = seconds < 1 ? 1 : seconds; }

void Repeater::startTimer() {
  if (state_ == RepeaterState::running) return;
  Millis period(static_cast<long long>(seconds_) * 1000);
  timer_ = ticker_->schedule(period, period, [this] { callback_(); });
  state_ = RepeaterState::running;
}

void Repeater::pauseTimer() {
  if (state_ != RepeaterState::running) return;
  timer_.cancel();
  state_ = RepeaterState::paused;
}

void Repeater::reschedule(int seconds, bool restart) {
  pauseTimer();
  armTimer(seconds);
  if (restart) {
    callback_();
    startTimer();
  }
}

}  // namespace zidi
