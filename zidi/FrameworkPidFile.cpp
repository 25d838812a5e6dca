/*
 * Records which framework process was started, so that it can be found again and signalled later
 * without hitting a stranger. A process is identified by its pid together with its start time from
 * /proc, because the kernel reuses pids. WriteFrameworkPidFile stores the pair and
 * ReadFrameworkPidFile returns it; IsRunning compares it with the live process, and
 * SignalFramework does so again before it sends anything.
 */
#include "zidi/FrameworkPidFile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include "qyx/atomic_file.h"
#include "qyx/file_read.h"
#include "qyx/unique_fd.h"

namespace zidi {
namespace {

constexpr std::size_t kMaxPidFileSize = 64;
constexpr std::size_t kMaxStatSize = 4096;

using Fd = qyx::UniqueFd;

// Decimal digits only, without a leading zero (our own writer's form).
std::optional<std::uint64_t> Number(std::string_view text) {
  // Twenty digits is the length of the largest 64-bit value; a 20-digit number above it is caught
  // by from_chars as out of range. "0" passes, "007" does not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidFdSendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

}  // namespace

std::optional<std::string> FrameworkPidFilePath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  return std::string(runtime) + "/vesk/framework.pid";
}

std::string FormatFrameworkPidFile(const FrameworkProcess& process) {
  return std::to_string(process.pid) + " " + std::to_string(process.startTime) + "\n";
}

// Accepts "4242 987654" with at most one line feed at the end. A second space or trailing text
// ends up in the start field and makes Number fail.
std::optional<FrameworkProcess> ParseFrameworkPidFile(std::string_view text) {
  if (text.size() > kMaxPidFileSize) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto pid = Number(text.substr(0, space));
  const auto start = Number(text.substr(space + 1));
  // A pid above the kernel's limit (2^22) is no pid; 0 and 1 are never ours.
  if (!pid || !start || *pid < 2 || *pid > (1u << 22)) return std::nullopt;
  return FrameworkProcess{static_cast<pid_t>(*pid), *start};
}

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  if (text.size() > kMaxStatSize) return std::nullopt;
  // The command name in parentheses may itself contain spaces and parentheses, as in "42 (a) b) S
  // 1", so only the last ")" reliably ends it.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ") ": field 3 (state) and on; the start time is field 22, the 20th from the state.
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  for (int field = 3; field <= 22; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value.front();
    }
    if (field == 22) {
      // A cut line could end inside the number: the field must be followed by more.
      if (end == std::string_view::npos) return std::nullopt;
      const auto start = Number(value);
      if (!start) return std::nullopt;
      stat.startTime = *start;
    }
    // The separator stays at the front of rest, where the next pass demands and removes it; two
    // spaces in a row therefore give an empty field and fail.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return stat;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid < 2) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  // A process of another user counts as absent, so a reused pid that now belongs to someone else
  // gives no start time.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  const auto file = qyx::ReadRegularFile(dir + "/stat", kMaxStatSize);
  if (!file) return std::nullopt;
  const auto stat = ParseProcessStat(*file);
  // A zombie keeps its /proc entry and start time until its parent reaps it; without this test an
  // ended framework would still count as running.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return stat->startTime;
}

qyx::Result<FrameworkProcess> WriteFrameworkPidFile(pid_t pid) {
  const auto path = FrameworkPidFilePath();
  if (!path) return qyx::Error{"XDG_RUNTIME_DIR is not set to an absolute folder"};
  const auto start = ProcessStartTime(pid);
  if (!start) return qyx::Error{"process " + std::to_string(pid) + " is gone"};
  const FrameworkProcess process{pid, *start};
  const std::string dir = path->substr(0, path->rfind('/'));
  // An existing entry is accepted here and judged below. lstat does not follow links, so a
  // symbolic link in the folder's place is refused even if it leads to a folder of this user.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return qyx::Error{"cannot make " + dir + ": " + std::strerror(errno)};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return qyx::Error{dir + " is not a folder of this user"};
  }
  qyx::AtomicFileOptions options;
  options.mode = 0600;
  if (auto written = qyx::WriteFileAtomically(*path, FormatFrameworkPidFile(process), options); !written) {
    return qyx::Error{"cannot replace " + *path + ": " + written.error()};
  }
  return process;
}

// A missing, unreadable or malformed file gives the same empty result. A record that is returned
// may outlive its process, so callers need IsRunning before relying on it.
std::optional<FrameworkProcess> ReadFrameworkPidFile() {
  const auto path = FrameworkPidFilePath();
  if (!path) return std::nullopt;
  const auto file = qyx::ReadOwnRegularFile(*path, kMaxPidFileSize, ::getuid());
  if (!file) return std::nullopt;
  return ParseFrameworkPidFile(*file);
}

// If pid 4242 was recorded with start time 987654 and now shows 990000, the pid was reused and the
// answer is false.
bool IsRunning(const FrameworkProcess& process) {
  const auto start = ProcessStartTime(process.pid);
  return start && *start == process.startTime;
}

qyx::Status SignalFramework(const FrameworkProcess& process, int signal) {
  Fd pidfd(PidFdOpen(process.pid));
  if (pidfd.get() < 0) return qyx::Error{"process " + std::to_string(process.pid) + " is gone"};
  // The pidfd holds this very process: checked after it was opened, the id cannot have moved on.
  if (!IsRunning(process)) return qyx::Error{"process " + std::to_string(process.pid) + " is not the recorded one"};
  // Sent through the pidfd and not by pid: if the process ends after the check, the call fails
  // instead of reaching a new owner of the number.
  if (PidFdSendSignal(pidfd.get(), signal) != 0) {
    return qyx::Error{std::string("cannot signal the framework: ") + std::strerror(errno)};
  }
  return {};
}

}  // namespace zidi
