/*
 * Runs a blocking start hook over and over on one thread, with a growing pause between lives.
 * run() owns the loop, and stop() wakes and joins it. stopped_ is never cleared, so a start()
 * after stop() does nothing.
 */
#include "zidi/ServiceLoop.h"

#include <algorithm>

#include "qyx/thread_name.h"

namespace zidi {

ServiceLoop::ServiceLoop(Hooks hooks, qyx::utils::Clock& clock) : hooks_(std::move(hooks)), clock_(clock) {}

ServiceLoop::~ServiceLoop() { stop(); }

void ServiceLoop::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    qyx::NameThisThread("service");
    run(stop);
  });
}

void ServiceLoop::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Taking the thread out under the lock leaves exactly one caller to join it, and the join then
    // runs without the mutex.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();  // ends a pause, and no further life starts
  if (hooks_.stop) hooks_.stop();
  thread.join();
}

std::chrono::seconds ServiceLoop::NextPause(std::chrono::seconds previous, std::chrono::steady_clock::duration life) {
  if (life >= kHealthyLife || previous.count() <= 0) return kFirstPause;
  // Short lives in a row pause 1, 2, 4, 8, 16, 32, then 60 s, since 64 is capped.
  return std::min<std::chrono::seconds>(previous * 2, kLongestPause);
}

void ServiceLoop::run(std::stop_token stop) {
  std::chrono::seconds pause{0};
  while (!stop.stop_requested()) {
    const auto began = clock_.Now();
    hooks_.start();
    if (stop.stop_requested()) return;
    pause = NextPause(pause, clock_.Now() - began);
    if (!clock_.SleepFor(pause, stop)) return;
  }
}

}  // namespace zidi
