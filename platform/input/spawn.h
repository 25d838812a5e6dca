#pragma once
// Starting outside programs: always with an argument vector (posix_spawn), never through a
// shell. argv[0] is an absolute path or a bare name looked up in PATH. Children get /dev/null as
// standard input (and as standard error), no descriptor of this process beyond those, default
// signal dispositions and an empty signal mask. Every child is reaped.
#include <chrono>
#include <string>
#include <vector>

#include "qyx/result.h"

namespace platform::input {

struct RunOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;     // standard output, at most 64 KiB (with `capture`)
};

enum class OnTimeout {
  kKill,   // end the child (a helper that hangs is broken)
  kLeave,  // let it run; a reaper collects it when it ends
};

// Runs a helper program and waits at most `limit` for it to end. An error when it cannot be
// started or does not end in time.
qyx::Result<RunOutput> RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                  bool capture, OnTimeout on_timeout);

// Starts a program in a session of its own without waiting for it; a reaper thread collects it
// when it ends. An error when it cannot be started.
qyx::Status LaunchDetached(const std::vector<std::string>& argv);

}  // namespace platform::input
