#pragma once
// Starting the tray application's own programs: itself again after a pause (a relaunch that
// outlives this process), and a program kept beside it (the UI host). Every child goes through the
// process runner: an argument vector, never a shell; no descriptor beyond 0-2; reaped.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/runner.h"
#include "qyx/result.h"

namespace platform::desktop {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts {<own executable>, args...} once `delay` has passed, from a detached child that only
  // waits and then replaces itself with the program; it outlives this process.
  virtual qyx::Status relaunchLater(std::chrono::milliseconds delay, const std::vector<std::string>& args) = 0;
  // Starts <own folder>/<name> without arguments, detached.
  virtual qyx::Status startBeside(const std::string& name) = 0;
};

// This process's executable, resolved through /proc/self/exe (never argv[0], PATH or the
// environment); an error when it cannot be read or was replaced on disk since the start.
qyx::Result<std::string> OwnExecutable();

// The launcher over `runner`, for the program at `ownExecutable` (an absolute path).
std::unique_ptr<Launcher> MakeLauncher(std::shared_ptr<process::ProcessRunner> runner, std::string ownExecutable);

// The delayed start's child is the program itself with these arguments:
//   <own executable> --exec-after-ms <milliseconds> <program> [args...]
// A program's main calls RunDelayedExecIfAsked first: for such an argument vector it waits and
// execs (returning only the exit status of a failure); for any other it returns nothing.
inline constexpr char kDelayedExecFlag[] = "--exec-after-ms";
inline constexpr std::chrono::milliseconds kLongestDelay{60000};
std::optional<int> RunDelayedExecIfAsked(int argc, char** argv);

}  // namespace platform::desktop
