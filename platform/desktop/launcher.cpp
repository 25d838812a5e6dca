/*
 * Starts programs through a ProcessRunner, either a neighbour in the executable's own folder or
 * the program itself after a delay. For the delay, relaunchLater launches the own executable with
 * a special flag, and that new process sleeps in RunDelayedExecIfAsked and then replaces itself
 * with the target. The argument layout written by the one must match what the other reads.
 */
#include "platform/desktop/launcher.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace platform::desktop {
namespace {

class RunnerLauncher final : public Launcher {
 public:
  RunnerLauncher(std::shared_ptr<process::ProcessRunner> runner, std::string ownExecutable)
      : runner_(std::move(runner)), own_(std::move(ownExecutable)) {}

  qyx::Status relaunchLater(std::chrono::milliseconds delay, const std::vector<std::string>& args) override {
    if (delay < std::chrono::milliseconds(0) || delay > kLongestDelay) return qyx::Error{"delay out of range"};
    // With a delay of 1500 and the argument "--agent" this gives own, flag, "1500", own,
    // "--agent"; the second own path is both the file to execute and the new program's argv[0].
    std::vector<std::string> argv{own_, kDelayedExecFlag, std::to_string(delay.count()), own_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_->Launch(argv);
  }

  qyx::Status startBeside(const std::string& name) override {
    // Refusing slashes and the dot names keeps the result an entry directly inside the own folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return qyx::Error{"not a program name: " + name};
    }
    const auto folder = std::filesystem::path(own_).parent_path();
    return runner_->Launch({(folder / name).string()});
  }

 private:
  std::shared_ptr<process::ProcessRunner> runner_;
  std::string own_;
};

// Whole milliseconds 0..kLongestDelay in plain decimal.
std::optional<long> ParseDelay(const char* text) {
  // Six digits at most, so the value stays below 1000000 and cannot overflow; signs and spaces
  // fail the digit check.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return std::nullopt;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
  }
  if (value > kLongestDelay.count()) return std::nullopt;
  return value;
}

}  // namespace

qyx::Result<std::string> OwnExecutable() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return qyx::Error{std::string("/proc/self/exe: ") + std::strerror(errno)};
  // readlink writes no terminating zero, so the length has to come from n.
  std::string path(buffer, static_cast<size_t>(n));
  if (path[0] != '/') return qyx::Error{"/proc/self/exe is not an absolute path"};
  std::error_code ec;
  // Once the running file is deleted, Linux adds " (deleted)" to the link's target, which then
  // names no regular file.
  if (!std::filesystem::is_regular_file(path, ec)) return qyx::Error{"the executable is gone: " + path};
  return path;
}

std::unique_ptr<Launcher> MakeLauncher(std::shared_ptr<process::ProcessRunner> runner, std::string ownExecutable) {
  return std::make_unique<RunnerLauncher>(std::move(runner), std::move(ownExecutable));
}

// An empty result means a normal start. Otherwise main gets an exit status: 2 for malformed
// arguments, 127 when the exec fails.
std::optional<int> RunDelayedExecIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kDelayedExecFlag) != 0) return std::nullopt;
  if (argc < 4) return 2;
  const auto delay = ParseDelay(argv[2]);
  if (!delay || argv[3][0] != '/') return 2;
  // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below one second as
  // nanosleep requires.
  timespec left{*delay / 1000, (*delay % 1000) * 1000000};
  // An interrupting signal leaves the remaining time in `left`, so the loop sleeps only the rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  ::execv(argv[3], argv + 3);
  // Reached only when execv failed, since on success it does not return.
  return 127;
}

}  // namespace platform::desktop
