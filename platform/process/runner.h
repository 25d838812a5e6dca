#pragma once
// Running outside programs: the one seam every module uses. A program is always started from an
// argument vector (posix_spawn), never through a shell; argv[0] is an absolute path or a bare
// name looked up in PATH. Children get /dev/null as standard input and standard error, no
// descriptor of this process beyond those, default signal dispositions and an empty signal mask.
// Every child is reaped: a run that is waited for reaps its own; a child left running (a launch,
// or a run that outlived its limit with OnTimeout::kLeave) goes to the one reaper of the process.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qyx/result.h"

namespace platform::process {

enum class OnTimeout {
  kKill,   // end the child and everything it started in its process group (a hung helper is broken)
  kLeave,  // let it run; the reaper collects it when it ends
};

inline constexpr std::size_t kDefaultOutputCap = 64 * 1024;

struct RunRequest {
  std::vector<std::string> argv;
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
  bool capture = false;                   // keep standard output (else it goes to /dev/null)
  std::size_t output_cap = kDefaultOutputCap;  // bytes of output kept; the rest is read and dropped
  OnTimeout on_timeout = OnTimeout::kKill;
};

struct RunOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;     // standard output, at most output_cap bytes (with capture)
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs a program in a process group of its own and waits at most `limit` for it to end. An
  // error when it cannot be started or has not ended in time (ErrorKind::kTimeout). Once the
  // program itself has ended, output still held open by what it started is not waited for.
  virtual qyx::Result<RunOutput> Run(const RunRequest& request) = 0;
  // Starts a program in a session of its own and never waits for it. An error when it cannot be
  // started.
  virtual qyx::Status Launch(const std::vector<std::string>& argv) = 0;
  // Launch, giving the program's process id, for a caller that keeps track of the program (it is
  // still reaped by the reaper once it ends: compare its start time before signalling the id).
  virtual qyx::Result<pid_t> LaunchTracked(const std::vector<std::string>& argv) = 0;
};

// The posix_spawn runner, one per process.
std::shared_ptr<ProcessRunner> SystemRunner();

// How many children the reaper is waiting for (for tests and diagnostics).
std::size_t ChildrenAwaitingReap();

}  // namespace platform::process
