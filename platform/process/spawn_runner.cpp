// The posix_spawn side of the process runner.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process/reaper.h"
#include "platform/process/runner.h"
#include "qyx/unique_fd.h"

// Both spawn calls pass this on, so children inherit the environment of this process.
extern char** environ;

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;
using internal::TheReaper;

using Fd = qyx::UniqueFd;

// The receiver owns both: it has to close out (-1 without capture) and see that pid gets reaped.
struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of standard output, with capture
};

enum class Group { kOwnGroup, kOwnSession };

qyx::Result<Spawned> Spawn(const std::vector<std::string>& argv, bool capture, Group group) {
  if (argv.empty() || argv[0].empty()) return qyx::Error{"no program"};
  // "/usr/bin/tool" and the bare name "tool" pass; "bin/tool" is refused, as it would depend on
  // the current directory.
  if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
    return qyx::Error{"program path is not absolute: " + argv[0]};
  }
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of children that other threads start meanwhile. The
  // copy dup2 makes as the child's standard output does not carry the flag.
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return qyx::Error{std::string("pipe: ") + std::strerror(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Device handles, sockets and log files stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // The disposition of these two signals cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == Group::kOwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // A group of its own, so that a time-out ends whatever the program started as well.
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its group id, which is what lets Run signal the whole
    // group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The spawn functions return the error number instead of setting errno, hence strerror(rc)
  // below.
  const int rc = argv[0][0] == '/' ? ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                                   : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end must go, or the reader would never see the end of the pipe.
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return qyx::Error{argv[0] + ": " + std::strerror(rc)};
  }
  return Spawned{pid, fds[0]};
}

// Rounds up, so 0.4 ms left gives 1 and only a deadline that has been reached gives 0. The cap
// keeps the value within the int that poll takes.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Reads what the pipe holds now; false at its end.
bool ReadAvailable(int fd, std::string& out, std::size_t cap) {
  // The pipe is in blocking mode, so each read is preceded by a poll with no wait; true means that
  // nothing more is there for now.
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    char buf[8192];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // Output past the cap is still read, so that the child does not block on a full pipe. With a
    // cap of 65536 and 61440 bytes kept, a read of 8192 adds only 4096.
    if (out.size() < cap) out.append(buf, std::min(static_cast<std::size_t>(got), cap - out.size()));
  }
}

// Keeps no state of its own: each run lives in local variables, and only the reaper is shared
// between calls.
class SpawnRunner final : public ProcessRunner {
 public:
  qyx::Result<RunOutput> Run(const RunRequest& request) override {
    auto spawned = Spawn(request.argv, request.capture, Group::kOwnGroup);
    if (!spawned.ok()) return qyx::Error{spawned.error()};
    const pid_t pid = spawned->pid;
    Fd out(spawned->out);
    Fd pidfd(internal::OpenPidFd(pid));
    const auto deadline = Clock::now() + request.limit;
    RunOutput result;
    int status = 0;
    bool ended = false;
    for (;;) {
      // Looked at before the deadline, so a program that has already ended counts as ended even
      // when the limit has just run out.
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got < 0 && errno != EINTR) return qyx::Error{std::string("waitpid: ") + std::strerror(errno)};
      ended = got == pid;
      if (ended) {
        // What the program wrote before it ended; a grandchild holding the pipe is not waited for.
        if (out.get() >= 0) ReadAvailable(out.get(), result.out, request.output_cap);
        break;
      }
      const int left = MillisLeft(deadline);
      if (left == 0) break;
      pollfd fds[2];
      nfds_t n = 0;
      if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
      if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
      // Without a pidfd the end of the program is looked for every few milliseconds.
      const int wait = pidfd.get() >= 0 ? left : std::min(left, 5);
      if (::poll(fds, n, wait) < 0 && errno != EINTR) {
        return qyx::Error{std::string("poll: ") + std::strerror(errno)};
      }
      // At its end the pipe is dropped from the poll set. It would stay ready and turn the wait
      // into a busy loop while a program that closed its output runs on.
      if (out.get() >= 0 && !ReadAvailable(out.get(), result.out, request.output_cap)) out.reset();
    }
    if (!ended) {
      if (request.on_timeout == OnTimeout::kKill) {
        ::kill(-pid, SIGKILL);
        // This wait may block, since SIGKILL cannot be caught or ignored; it also leaves no zombie
        // behind.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Whatever the program left behind in its group goes too.
        ::kill(-pid, SIGKILL);
      } else {
        // From here the reaper waits for the child through a pidfd it opens itself; the one held
        // here closes on return.
        TheReaper().Adopt(pid);
      }
      return qyx::Error{request.argv[0] + " did not end within " + std::to_string(request.limit.count()) + " ms",
                        qyx::ErrorKind::kTimeout};
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  qyx::Status Launch(const std::vector<std::string>& argv) override {
    auto launched = LaunchTracked(argv);
    if (!launched.ok()) return qyx::Error{launched.error()};
    return {};
  }

  // Nothing is captured, so there is no pipe end to close. The child belongs to the reaper before
  // the caller learns its id, so the caller must not wait for it.
  qyx::Result<pid_t> LaunchTracked(const std::vector<std::string>& argv) override {
    auto spawned = Spawn(argv, false, Group::kOwnSession);
    if (!spawned.ok()) return qyx::Error{spawned.error()};
    TheReaper().Adopt(spawned->pid);
    return spawned->pid;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> SystemRunner() {
  // Made on the first call; the static keeps one reference, so the runner outlives callers that
  // drop theirs.
  static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SpawnRunner>();
  return runner;
}

// Counts a child that has ended until the reaper's loop has collected it, so the number may drop
// slightly late.
std::size_t ChildrenAwaitingReap() { return TheReaper().Count(); }

}  // namespace platform::process
