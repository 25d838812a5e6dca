#pragma once
// A program started by a test: in a process group of its own, ended with its whole group on every
// way out of the test (the destructor), and killed by the kernel should the test process die first
// (a test ended on its time-out leaves nothing running).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // the whole environment
    std::string dir;                // working folder; empty: the test's
    int output_fd = -1;             // standard output and error go here when set
    int error_fd = -1;              // standard error alone goes here when set (after output_fd)
  };

  explicit ChildProcess(Options options) : options_(std::move(options)) {
    std::vector<char*> argv, envp;
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : options_.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const char* dir = options_.dir.empty() ? nullptr : options_.dir.c_str();
    const int out = options_.output_fd;
    const int err = options_.error_fd;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec: the test process has other threads.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (dir != nullptr && chdir(dir) != 0) _exit(127);
      if (out >= 0 && (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)) _exit(127);
      if (err >= 0 && dup2(err, STDERR_FILENO) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // also here, so the group exists before any kill below
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The wait status once the program has ended by itself within limit (its group is then ended
  // too); nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Reap();
    return status_;
  }

  // SIGTERM to the group, SIGKILL after the grace time; then reaped.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGTERM);
    if (!WaitExit(grace)) {
      kill(-pid_, SIGKILL);
      Reap();
    }
  }

 private:
  // Whether the leader has ended, without reaping it (its pid keeps naming the group).
  bool Exited() {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  void Reap() {
    kill(-pid_, SIGKILL);  // whatever the program left behind in its group
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
