#include "zidi/FrameworkStop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zidi {
namespace {

// Held from before the record is checked, so that waiting for the end is about that very process.
class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  bool valid() const { return fd_ >= 0; }

  // Whether the process ended within `limit`.
  bool waitForEnd(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Rounded up: a poll that wakes a fraction early looks again instead of giving up early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, std::chrono::steady_clock::duration::zero()));
      pollfd item{fd_, POLLIN, 0};
      const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string_view frameworkStopResultName(FrameworkStopResult result) {
  switch (result) {
    case FrameworkStopResult::kNotRecorded: return "not started by this program";
    case FrameworkStopResult::kNotRunning: return "the recorded process no longer runs";
    case FrameworkStopResult::kStopped: return "stopped";
    case FrameworkStopResult::kKilled: return "killed after the grace period";
    case FrameworkStopResult::kFailed: return "could not be stopped";
  }
  return "";
}

FrameworkStopResult stopStartedFramework(const std::optional<FrameworkProcess>& record,
                                         std::chrono::milliseconds grace) {
  if (!record) return FrameworkStopResult::kNotRecorded;
  const PidFd held(record->pid);
  // Checked after the pidfd was opened: had the id changed hands before, the start time differs.
  if (!held.valid() || !IsRunning(*record)) return FrameworkStopResult::kNotRunning;
  if (!SignalFramework(*record, SIGTERM).ok()) {
    return IsRunning(*record) ? FrameworkStopResult::kFailed : FrameworkStopResult::kNotRunning;
  }
  if (held.waitForEnd(grace)) return FrameworkStopResult::kStopped;
  if (!SignalFramework(*record, SIGKILL).ok()) {
    return IsRunning(*record) ? FrameworkStopResult::kFailed : FrameworkStopResult::kStopped;
  }
  return held.waitForEnd(std::chrono::seconds(2)) ? FrameworkStopResult::kKilled : FrameworkStopResult::kFailed;
}

FrameworkStopResult stopFrameworkIfStartedHere() { return stopStartedFramework(ReadFrameworkPidFile()); }

}  // namespace zidi
