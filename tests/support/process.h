#pragma once
// Programs started by tests. Each runs in a process group of its own, and the whole group is
// ended (SIGTERM, then SIGKILL after a grace period) and the program reaped on every way out:
// destruction, a failed assertion that leaves the scope, or a time-out.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait_for.h"

namespace qyx::testing {

enum class Output {
  kInherit,           // the test's own standard output and error
  kCapture,           // standard output on a pipe (ReadLine, ReadAll)
  kCaptureWithErrors, // standard output and standard error on the same pipe
  kCaptureErrors,     // standard error alone on the pipe; standard output is the test's
  kAppendToFile       // standard output and standard error appended to StartOptions::log_file
};

struct StartOptions {
  // The child's whole environment; nullopt: this process's.
  std::optional<std::vector<std::string>> env;
  Output output = Output::kInherit;
  std::string dir;       // working folder; empty: the test's
  std::string log_file;  // with Output::kAppendToFile; made when missing
};

// This process's environment followed by `extra` ("NAME=value" each; a later entry wins).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

class Process {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH). `env` is the child's whole environment;
  // without it the child inherits this process's. Nothing when the program cannot be started.
  static std::optional<Process> Start(const std::vector<std::string>& argv, const StartOptions& options);
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::optional<std::vector<std::string>>& env = std::nullopt,
                                      Output output = Output::kInherit) {
    return Start(argv, StartOptions{env, output, {}, {}});
  }
  static std::optional<Process> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env,
                                      Output output = Output::kInherit) {
    return Start(argv, std::optional<std::vector<std::string>>(env), output);
  }

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The next line of captured output (without its newline); nothing at the end of the output or
  // when `limit` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kDefaultWait);
  // Captured output until its end or until `limit` passes.
  std::string ReadAll(std::chrono::milliseconds limit = kDefaultWait);

  // The exit status once the program ended (-1 when a signal ended it); nothing when it still
  // runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = kDefaultWait);
  // Ends the whole group: SIGTERM, SIGKILL after `grace`; reaps the program. Its exit status
  // (-1 when a signal ended it). Safe to call more than once.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Process(pid_t pid, int out) : pid_(pid), out_(out) {}
  // Whether the program has ended (blocking until it does with `block`), without collecting it.
  bool Reap(bool block);
  // Appends what the program writes next to buffer_; false at the end of its output or when
  // `deadline` passes first.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;       // also the process group's id
  int out_ = -1;         // read end of the captured output
  bool reaped_ = false;  // ended (a zombie until Stop collects it)
  int status_ = -1;
  std::string buffer_;   // output read but not yet returned
};

// Starts argv with this process's environment plus `extra_env`, its standard output and error
// appended to `log`; nothing when it cannot be started.
std::unique_ptr<Process> StartLogged(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                     const std::string& log);

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally (a signal, a time-out, not started)
  bool timed_out = false;
  std::string out;     // standard output (and standard error, when merged)
};

// Runs a program to its end, capturing its output; after `limit` its group is ended.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::optional<std::vector<std::string>>& env = std::nullopt,
                         bool merge_stderr = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                bool merge_stderr = false,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return RunProcess(argv, std::optional<std::vector<std::string>>(env), merge_stderr, limit);
}

}  // namespace qyx::testing
