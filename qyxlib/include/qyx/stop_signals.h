#pragma once
// SIGTERM and SIGINT as ordinary events, read outside any signal handler, so that what they start
// may lock, log and join. The owner reads them in its own event loop (fd() and take()) or has a
// watcher thread call back for each. Two ways to catch them:
// - kBlocked: blocked in the constructing thread and read from a signalfd. Construct it first in
//   main, before any other thread starts, so that every thread inherits the blocked mask and no
//   system call anywhere is interrupted. A program started later inherits the mask too: whoever
//   starts one clears it (the process runner does).
// - kHandled: a handler that only writes the signal's number to a pipe; the mask stays as it is,
//   so helpers that code we do not control starts (a web engine's) get the signals as usual.
//   Interrupted calls restart (SA_RESTART). One per process at a time.
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qyx {

class StopSignals {
 public:
  enum class Catch { kBlocked, kHandled };

  explicit StopSignals(Catch how = Catch::kBlocked);
  // With a watcher thread ("stop-signals") that calls `on_signal` with each signal's number.
  StopSignals(Catch how, std::function<void(int)> on_signal);
  // Ends and joins the watcher. kBlocked: the signals stay blocked, so one arriving later stays
  // pending. kHandled: the signals' earlier actions are back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be caught (error() says why); they then keep their default
  // action.
  bool ok() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }

  // Readable while a stop signal is pending: for poll or an event loop's socket notifier. Only
  // without a watcher.
  int fd() const { return fd_; }
  // The next pending stop signal, without waiting.
  std::optional<int> take();

  // Ends the process as `signal`'s default action would (for a signal that must not wait for an
  // orderly stop).
  [[noreturn]] static void EndAsByDefault(int signal);

 private:
  void watch(std::function<void(int)> on_signal);

  Catch how_;
  std::string error_;
  int fd_ = -1;       // signalfd (kBlocked) or the pipe's read end (kHandled)
  int wake_fd_ = -1;  // eventfd: written by the destructor to end the watcher
  std::thread watcher_;
};

}  // namespace qyx
