#pragma once
// SIGTERM and SIGINT as ordinary events: blocked in every thread and read from a signalfd by one
// watcher thread, which calls back outside any signal handler (so the callback may lock, log and
// join). Construct it first in main, before any other thread starts, so that every thread
// inherits the blocked mask; spawned programs get an empty mask from the process runner.
#include <functional>
#include <thread>

namespace qyx::utils {

class StopSignals {
 public:
  // `on_signal` runs on the watcher thread for each SIGTERM or SIGINT, with the signal's number.
  explicit StopSignals(std::function<void(int)> on_signal);
  // Ends and joins the watcher. The signals stay blocked: one arriving later stays pending.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be blocked or the descriptors made (logged); they then keep
  // their default action.
  bool ok() const { return signal_fd_ >= 0; }

 private:
  void watch();

  std::function<void(int)> on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: written by the destructor to end the watcher
  std::thread watcher_;
};

}  // namespace qyx::utils
