/*
 * Starts outside programs with posix_spawn and sees that each one is reaped. Spawn prepares
 * descriptors, signals and arguments for both public calls. RunProgram then drains the output and
 * waits for the exit under a single deadline, while LaunchDetached hands the child straight to a
 * reaper thread.
 */
#include "platform/input/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform::input {
namespace {

using Clock = std::chrono::steady_clock;
// Output past this size is still read but dropped, so a talkative child does not block on a full
// pipe.
constexpr size_t kMaxOutput = 64 * 1024;

// Collects a child that is left running, whenever it ends.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Whoever receives this must close out and reap pid.
struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of standard output, with capture
};

qyx::Result<Spawned> Spawn(const std::vector<std::string>& argv, bool capture, bool new_session) {
  if (argv.empty() || argv[0].empty()) return qyx::Error{"no program"};
  // "tool" is searched in PATH and "/usr/bin/tool" is used as given, but "bin/tool" would depend
  // on the working directory.
  if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
    return qyx::Error{"program path is not absolute: " + argv[0]};
  }
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return qyx::Error{std::string("pipe: ") + std::strerror(errno)};

  // The child runs these actions in the order added, so closing the higher descriptors must come
  // after the dup2 that still needs the pipe.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Device handles, sockets and the log file stay with the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  // These pointers borrow from argv, which must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = argv[0][0] == '/' ? ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                                   : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, its read would never see the end of output.
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return qyx::Error{argv[0] + ": " + std::strerror(rc)};
  }
  return Spawned{pid, fds[0]};
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as "wait for ever".
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

qyx::Result<RunOutput> RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                  bool capture, OnTimeout on_timeout) {
  auto spawned = Spawn(argv, capture, false);
  if (!spawned.ok()) return qyx::Error{spawned.error()};
  const pid_t pid = spawned->pid;
  int out = spawned->out;
  RunOutput result;
  const auto deadline = Clock::now() + limit;
  // Output until its end (or the deadline), then the exit.
  while (out >= 0) {
    const int left = MillisLeft(deadline);
    if (left == 0) break;
    pollfd pfd{out, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out);
      out = -1;
      break;
    }
    if (result.out.size() < kMaxOutput) {
      // With 65000 bytes stored and 4096 read, only 536 are kept, which makes exactly 65536.
      result.out.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - result.out.size()));
    }
  }
  if (out >= 0) ::close(out);
  int status = 0;
  for (;;) {
    // Asked before the deadline is checked, so a child that has already ended counts as finished
    // even when time is up.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return qyx::Error{std::string("waitpid: ") + std::strerror(errno)};
    if (MillisLeft(deadline) == 0) {
      if (on_timeout == OnTimeout::kKill) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait is for reaping only.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        ReapLater(pid);
      }
      return qyx::Error{argv[0] + " did not end within " + std::to_string(limit.count()) + " ms",
                        qyx::ErrorKind::kTimeout};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

qyx::Status LaunchDetached(const std::vector<std::string>& argv) {
  auto spawned = Spawn(argv, false, true);
  if (!spawned.ok()) return qyx::Error{spawned.error()};
  ReapLater(spawned->pid);
  return {};
}

}  // namespace platform::input
