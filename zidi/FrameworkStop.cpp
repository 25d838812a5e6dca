#include "FrameworkStop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace zidi {
namespace {

class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool signal(int number) const { return ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0; }
  // Whether the process ended within `limit`.
  bool waitForEnd(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Rounded up: a poll that wakes a fraction early looks again instead of giving up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, std::chrono::steady_clock::duration::zero()));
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

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view frameworkStopResultName(FrameworkStopResult result) {
  switch (result) {
    case FrameworkStopResult::kNotRecorded: return "not started by this program";
    case FrameworkStopResult::kGone: return "no longer running";
    case FrameworkStopResult::kNotOurs: return "the recorded process id belongs to another process";
    case FrameworkStopResult::kStopped: return "stopped";
    case FrameworkStopResult::kKilled: return "killed after the grace period";
    case FrameworkStopResult::kFailed: return "could not be stopped";
  }
  return "";
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in brackets may hold spaces and brackets: the fields start after the last ")".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 22) return parseNumber<std::uint64_t>(field);
  }
  return std::nullopt;
}

std::optional<uid_t> processRealUid(pid_t pid) {
  std::optional<std::string> status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    if (!(fields >> real)) return std::nullopt;
    return parseNumber<uid_t>(real);
  }
  return std::nullopt;
}

FrameworkStopResult stopStartedFramework(const std::optional<FrameworkRecord>& record,
                                         std::chrono::milliseconds grace) {
  if (!record || record->pid <= 0) return FrameworkStopResult::kNotRecorded;
  // Held from here on: the checks below are about this very process, whatever happens to the id.
  PidFd process(record->pid);
  if (!process.valid()) return errno == ESRCH ? FrameworkStopResult::kGone : FrameworkStopResult::kFailed;
  const std::optional<std::uint64_t> started = processStartTime(record->pid);
  const std::optional<uid_t> uid = processRealUid(record->pid);
  if (!started || !uid) return FrameworkStopResult::kGone;
  if (*started != record->startTime || *uid != ::getuid()) return FrameworkStopResult::kNotOurs;
  // The pidfd was opened before the look at /proc: had the id been reused in between, the start
  // time read would be the new process's and differ, so a match means the pidfd is the framework.
  if (!process.signal(SIGTERM)) return errno == ESRCH ? FrameworkStopResult::kGone : FrameworkStopResult::kFailed;
  if (process.waitForEnd(grace)) return FrameworkStopResult::kStopped;
  if (!process.signal(SIGKILL)) return errno == ESRCH ? FrameworkStopResult::kStopped : FrameworkStopResult::kFailed;
  return process.waitForEnd(std::chrono::seconds(2)) ? FrameworkStopResult::kKilled : FrameworkStopResult::kFailed;
}

}  // namespace zidi
