#pragma once
// Stopping the web framework before the uninstall, only when this program started it: the launcher
// keeps the framework's process id and start time, and a process is taken for that framework only
// when both match and it runs under this user's id. Anything else (no record, a process that has
// gone, a reused process id, another user's process, a framework someone else started) is left
// running. The process is held by a pidfd from the check on, so a reused id is never signalled.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zidi {

// A process as the launcher recorded it: its id and its start time in clock ticks after boot
// (field 22 of /proc/<pid>/stat).
struct FrameworkRecord {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
};

// Where the record comes from; nothing when this program has not started the framework.
using FrameworkRecordSource = std::function<std::optional<FrameworkRecord>()>;

enum class FrameworkStopResult {
  kNotRecorded,  // no record: this program did not start it
  kGone,         // the recorded process no longer runs
  kNotOurs,      // the id now belongs to another process or another user
  kStopped,      // ended after SIGTERM
  kKilled,       // still there after the grace period: ended with SIGKILL
  kFailed,       // could not be signalled, or outlived SIGKILL's wait
};

std::string_view frameworkStopResultName(FrameworkStopResult result);

// The start time of a running process (field 22 of /proc/<pid>/stat); nothing when it has gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// The real user id of a running process (/proc/<pid>/status); nothing when it has gone.
std::optional<uid_t> processRealUid(pid_t pid);

// Ends the recorded framework: SIGTERM, and SIGKILL when it is still there after `grace`.
FrameworkStopResult stopStartedFramework(const std::optional<FrameworkRecord>& record,
                                         std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace zidi
