/*
 * Spawns a program as the leader of its own process group, optionally with its output on a pipe,
 * and follows it to its end. Reads move pipe data into buffer_ until a deadline. Wait polls Reap,
 * which notes the exit status but leaves the zombie; Stop signals the group, collects the zombie
 * and sets pid_ to -1, after which both return the stored status. RunProcess shares one deadline
 * between reading and waiting.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace qyx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never below 0: poll takes a negative time-out as no limit, so a passed deadline would block for
// ever.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  // A program's getenv takes the first entry of a name: an entry given here replaces the
  // environment's entry of that name instead of following it.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    const std::string name = name_of(entry);
    // Entries added earlier in this loop are replaced too: extra {"A=1", "A=2"} leaves only A=2.
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
    env.push_back(entry);
  }
  return env;
}

std::optional<Process> Process::Start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty()) return std::nullopt;
  const Output output = options.output;
  const auto& env = options.env;
  const bool piped = output == Output::kCapture || output == Output::kCaptureWithErrors ||
                     output == Output::kCaptureErrors;
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the dup2 copies made
  // below do not carry the flag.
  if (piped && ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == Output::kCapture || output == Output::kCaptureWithErrors) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  if (output == Output::kCaptureWithErrors || output == Output::kCaptureErrors) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  if (output == Output::kAppendToFile) {
    // Actions run in the order added: the log is opened before the folder changes, so a relative
    // log_file starts from the test's folder.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // An empty list gives the child an empty environment; only nullopt falls back to environ.
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, reading would never reach the end of the output.
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    return std::nullopt;
  }
  return Process(pid, fds[0]);
}

// The source is left with pid_ and out_ at -1, so its destructor neither ends the program nor
// closes the pipe.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      buffer_(std::move(other.buffer_)) {}

Process::~Process() {
  if (pid_ > 0) Stop();
  if (out_ >= 0) ::close(out_);
}

bool Process::Reap(bool block) {
  if (reaped_) return true;
  // Only looks: the program stays a zombie until Stop, so its group id cannot be reused by
  // another program while the group may still be signalled.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    reaped_ = true;  // not our child any more: nothing to wait for
    return true;
  }
  // With WNOHANG waitid also succeeds when nothing has ended yet, and si_pid is then 0.
  if (info.si_pid == 0) return false;
  reaped_ = true;
  // An exit with code 3 gives 3; an end by SIGKILL gives -1.
  status_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

bool Process::ReadMore(Clock::time_point deadline) {
  while (out_ >= 0) {
    pollfd pfd{out_, POLLIN, 0};
    const int left = MillisLeft(deadline);
    // Checked before poll, so a limit of 0 reads nothing from the pipe, even when output is
    // waiting there.
    if (left == 0) return false;
    const int ready = ::poll(&pfd, 1, left);
    if (ready <= 0) continue;  // interrupted, or the time is up (checked above)
    char buf[4096];
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(got));
    return true;
  }
  return false;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // One read may bring several lines: "a\nb\n" gives "a" now and "b" on the next call without
    // touching the pipe. A last piece without a newline stays in buffer_ for ReadAll.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!ReadMore(deadline)) return std::nullopt;
  }
}

std::string Process::ReadAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadMore(deadline)) {
  }
  return std::exchange(buffer_, {});
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  // Reap comes before the deadline check, so a limit of 0 still looks once.
  while (!Reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    if (!Wait(grace)) {
      ::kill(-pid_, SIGKILL);
      Reap(true);
    }
  }
  // What the program left running in its group ends with it; then the zombie is collected.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // This is the status Reap noted; the waitpid above serves only to collect the zombie.
  return status_;
}

std::unique_ptr<Process> StartLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                     const std::string& log) {
  auto started = Process::Start(argv, StartOptions{EnvironmentWith(extra_env), Output::kAppendToFile, {}, log});
  // The move empties the Process inside the optional, so the program outlives this function.
  return started ? std::make_unique<Process>(std::move(*started)) : nullptr;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env, bool merge_stderr,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  auto process = Process::Start(argv, env, merge_stderr ? Output::kCaptureWithErrors : Output::kCapture);
  if (!process) return result;
  const auto deadline = Clock::now() + limit;
  // Reading comes before waiting: a program that fills the pipe blocks until it is drained and
  // would not exit.
  result.out = process->ReadAll(limit);
  // When a background child holds the pipe open, reading can use up the whole limit. Wait(0) still
  // finds a program that has ended, so its exit code is kept and no time-out is reported.
  auto left = std::chrono::milliseconds(MillisLeft(deadline));
  if (auto status = process->Wait(left)) {
    result.exit_code = *status;
  } else {
    result.timed_out = true;
    process->Stop(std::chrono::milliseconds(0));
  }
  return result;
}

}  // namespace qyx::testing
