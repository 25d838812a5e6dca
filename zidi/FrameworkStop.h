#pragma once
// Stopping the web framework before the uninstall, only when this program started it: the
// launcher's record (FrameworkPidFile.h) must name a running process of this user with that very
// start time. Anything else (no record, a process that has gone, a reused process id, another
// user's process, a framework someone else started) is left running.
#include <chrono>
#include <optional>
#include <string_view>

#include "zidi/FrameworkPidFile.h"

namespace zidi {

enum class FrameworkStopResult {
  kNotRecorded,  // no record: this program did not start it
  kNotRunning,   // the recorded process no longer runs (or the id is another process's now)
  kStopped,      // ended after SIGTERM
  kKilled,       // still there after the grace period: ended with SIGKILL
  kFailed,       // could not be signalled, or outlived SIGKILL's wait
};

std::string_view frameworkStopResultName(FrameworkStopResult result);

// Ends the recorded framework: SIGTERM, and SIGKILL when it is still there after `grace`.
FrameworkStopResult stopStartedFramework(const std::optional<FrameworkProcess>& record,
                                         std::chrono::milliseconds grace = std::chrono::seconds(5));

// The same for the framework recorded in $XDG_RUNTIME_DIR/vesk/framework.pid: what the program's
// UninstallHost::stopFramework calls.
FrameworkStopResult stopFrameworkIfStartedHere();

}  // namespace zidi
