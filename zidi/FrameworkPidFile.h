#pragma once
// The record of the web framework process that Ferrodock Zidi started:
// $XDG_RUNTIME_DIR/vesk/framework.pid holds "<pid> <start time>\n", the start time being field 22
// of /proc/<pid>/stat (clock ticks since boot), so a later reader can tell that very process from
// another that got the same id. Only a framework recorded here is one this user's Zidi started;
// the uninstall stops only such a one.
//
// The folder is made 0700 and the file 0600, written atomically; a reader takes only a regular
// file owned by this user (never through a symlink) and a process of this user.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qyx/result.h"

namespace zidi {

struct FrameworkProcess {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  bool operator==(const FrameworkProcess& other) const = default;
};

// $XDG_RUNTIME_DIR/vesk/framework.pid; nothing when XDG_RUNTIME_DIR is unset, empty or relative.
std::optional<std::string> FrameworkPidFilePath();

// The file's text for a process, and the record back from such a text (strict: two decimal
// numbers without leading zeros, a pid of at least 2, one space, an optional line feed; nothing
// else).
std::string FormatFrameworkPidFile(const FrameworkProcess& process);
std::optional<FrameworkProcess> ParseFrameworkPidFile(std::string_view text);

// The start time in /proc/<pid>/stat's text (field 22, counted after the command's closing
// parenthesis, which may itself hold spaces and parentheses), and whether the process is a zombie.
struct ProcessStat {
  char state = '?';
  std::uint64_t startTime = 0;
};
std::optional<ProcessStat> ParseProcessStat(std::string_view text);

// The running process `pid` of this user: its start time; nothing when it is gone, a zombie or
// another user's.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Records `pid` (its start time read now). An error when the runtime folder is missing or the
// process is already gone.
qyx::Result<FrameworkProcess> WriteFrameworkPidFile(pid_t pid);
// The recorded process, whether it still runs or not; nothing without a sound record.
std::optional<FrameworkProcess> ReadFrameworkPidFile();
// Whether the recorded process still runs: same id, same start time, this user, not a zombie.
bool IsRunning(const FrameworkProcess& process);
// Sends `signal` to the recorded process only while IsRunning holds (checked through a pidfd, so
// the id cannot change hands between the check and the signal). An error otherwise.
qyx::Status SignalFramework(const FrameworkProcess& process, int signal);

}  // namespace zidi
