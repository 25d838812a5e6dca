/*
 * Turns stop signals into calls on a watcher thread. The constructor blocks them, opens a signalfd
 * and an eventfd and starts the thread; watch() polls both until the destructor writes to the
 * eventfd.
 */
#include "qyx-service/utils/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "qyx/logger.h"
#include "qyx/thread_name.h"

namespace qyx::utils {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  const sigset_t set = StopSet();
  // Blocking comes first, since an unblocked signal would take its default action instead of
  // reaching the signalfd. The call returns its error and does not set errno.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    QLOG_ERROR("Failed to block the stop signals: %s", std::strerror(rc));
    return;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (wake_fd_ < 0 || signal_fd < 0) {
    QLOG_ERROR("Failed to watch the stop signals: %s", std::strerror(errno));
    if (signal_fd >= 0) close(signal_fd);
    // Without a watcher a blocked signal would go unnoticed, so its default action is restored.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  signal_fd_ = signal_fd;
  watcher_ = std::thread([this] {
    qyx::NameThisThread("stop-signals");
    watch();
  });
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  // Closed only after the join, as the watcher polls both descriptors.
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void StopSignals::watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      QLOG_ERROR("Failed to wait for the stop signals: %s", std::strerror(errno));
      return;
    }
    // Checked first, so when both are ready the watcher ends without reporting the signal.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    const ssize_t got = read(signal_fd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace qyx::utils
