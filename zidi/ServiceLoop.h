#pragma once
// Keeps the in-process device service running: one thread calls the service's start (which holds
// the thread while the service serves) and calls it again each time it returns, with a pause
// between returns that doubles from 1 s up to 60 s and starts again at 1 s after a life of at
// least 60 s. A second service of the user makes the start return at once; the pause keeps that
// from spinning. stop() ends the loop in order: the stop flag, the service's orderly stop, join.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "qyx/clock.h"

namespace zidi {

class ServiceLoop {
 public:
  struct Hooks {
    std::function<std::int64_t()> start;  // one life of the service; blocks while it serves
    std::function<void()> stop;           // ends the running life (or the next one at once)
  };

  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{60};
  // A life at least this long counts as a healthy run: the next pause is the first one again.
  static constexpr std::chrono::seconds kHealthyLife{60};

  ServiceLoop(Hooks hooks, qyx::utils::Clock& clock);
  ~ServiceLoop();  // stop()
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // Starts the thread; a second call does nothing.
  void start();
  // Ends the loop and joins its thread; the service's stop runs whether a life runs or not.
  // Safe to call more than once and before start().
  void stop();

  // The pause after a life of `life` when the previous pause was `previous` (zero: none yet).
  static std::chrono::seconds NextPause(std::chrono::seconds previous, std::chrono::steady_clock::duration life);

 private:
  void run(std::stop_token stop);

  Hooks hooks_;
  qyx::utils::Clock& clock_;
  std::mutex mutex_;  // guards thread_ and stopped_
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace zidi
