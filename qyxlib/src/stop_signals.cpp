/*
 * Turns SIGTERM and SIGINT into data on a descriptor, so that ordinary code can act on them
 * outside a signal handler. A blocked catch reads them from a signalfd; a handled catch installs a
 * handler that passes the number through a pipe. Both put the end to read in fd_, where take()
 * fetches one signal at a time. With a callback, a watcher thread polls fd_ together with an
 * eventfd, and the destructor writes to that eventfd to end the thread before it closes anything.
 */
#include "qyx/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qyx/thread_name.h"

namespace qyx {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

// The handled catch's state: a handler has no other way to find its pipe.
std::atomic<bool> g_handled_in_use{false};
int g_handled_pipe = -1;  // write end
struct sigaction g_earlier_actions[std::size(kStopSignals)];

// Runs in signal context, so it does no more than an async-signal-safe write. errno is put back
// because the interrupted code may be about to read it.
void OnStopSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // The pipe is non-blocking: when it is full the number is dropped rather than the handler
  // hanging.
  [[maybe_unused]] const ssize_t written = ::write(g_handled_pipe, &number, 1);
  errno = saved;
}

std::string ErrnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

StopSignals::StopSignals(Catch how) : how_(how) {
  if (how_ == Catch::kBlocked) {
    const sigset_t set = StopSet();
    // The mask covers the calling thread and the threads it creates afterwards, so this must run
    // before other threads start; a thread without the block could still take the signal's normal
    // action.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      error_ = ErrnoText("cannot block the stop signals", rc);
      return;
    }
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
      error_ = ErrnoText("cannot watch the stop signals", errno);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return;
  }
  // The exchange claims the global state in one step; a second handled catch gets true back and
  // leaves the first one's pipe and saved actions alone.
  if (g_handled_in_use.exchange(true)) {
    error_ = "the stop signals are caught already";
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = ErrnoText("cannot watch the stop signals", errno);
    g_handled_in_use = false;
    return;
  }
  fd_ = ends[0];
  // Set before the handlers go in, since a signal may arrive right after sigaction.
  g_handled_pipe = ends[1];
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &g_earlier_actions[i]);
}

StopSignals::StopSignals(Catch how, std::function<void(int)> on_signal) : StopSignals(how) {
  if (!ok()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error_ = ErrnoText("cannot watch the stop signals", errno);
    return;
  }
  watcher_ = std::thread([this, on_signal = std::move(on_signal)]() mutable {
    NameThisThread("stop-signals");
    watch(std::move(on_signal));
  });
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    // Retried on EINTR, as a lost wake-up would leave the join below waiting.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ < 0) return;
  if (how_ == Catch::kHandled) {
    // The earlier actions are back before the pipe closes: the handler never writes to a
    // descriptor that has gone (or, worse, been reused).
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_earlier_actions[i], nullptr);
    ::close(std::exchange(g_handled_pipe, -1));
    g_handled_in_use = false;
  }
  ::close(fd_);
}

std::optional<int> StopSignals::take() {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    if (how_ == Catch::kBlocked) {
      signalfd_siginfo info{};
      const ssize_t got = ::read(fd_, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      if (got >= 0 || errno != EINTR) return std::nullopt;
    } else {
      unsigned char number = 0;
      const ssize_t got = ::read(fd_, &number, 1);
      if (got == 1) return static_cast<int>(number);
      if (got >= 0 || errno != EINTR) return std::nullopt;
    }
  }
}

void StopSignals::watch(std::function<void(int)> on_signal) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is looked at first, so signals still queued at destruction are not delivered.
    if (fds[1].revents != 0) return;
    while (const auto signal = take()) {
      if (on_signal) on_signal(*signal);
    }
  }
}

// Ends the process as the signal itself would, so a parent sees death by that signal. It is
// unblocked first, because raise() would otherwise leave it pending.
void StopSignals::EndAsByDefault(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // Reached if the signal did not end the process; SIGTERM, 15, then gives exit code 143.
  std::_Exit(128 + signal);
}

}  // namespace qyx
