// The framework is stopped only when the launcher's record names it exactly: same process id, same
// start time, same user. Real processes stand in for the framework.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zidi/FrameworkStop.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace zidi {
namespace {

using qyx::testing::Process;
using qyx::testing::WaitFor;

// The kernel separates the arguments with NUL bytes, so a match for "sleep" at position 0 looks at
// the start of argv[0].
std::string commandLine(pid_t pid) {
  return qyx::testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
}

// Runs `argv` until its command line starts with `expected` (the exec of a wrapper is done).
Process startAs(const std::vector<std::string>& argv, const std::string& expected) {
  std::optional<Process> process = Process::Start(argv);
  EXPECT_TRUE(process);
  // Until the exec is done, the command line still belongs to the shell or to setpriv. Once it
  // starts with "sleep", the wrapper's work is finished: SIGTERM is already ignored, or the user
  // id already changed, before a test goes on to stop the process.
  EXPECT_TRUE(WaitFor([&] { return commandLine(process->pid()).rfind(expected, 0) == 0; }));
  return std::move(*process);
}

// A wait of zero only polls: an empty result means the process has not ended yet.
bool running(Process& process) { return !process.Wait(std::chrono::milliseconds(0)); }

TEST(FrameworkStop, LeavesWhatThisProgramDidNotStart) {
  Process framework = startAs({"sleep", "60"}, "sleep");
  const std::uint64_t started = *ProcessStartTime(framework.pid());

  Process ended = startAs({"sleep", "60"}, "sleep");
  const pid_t endedPid = ended.pid();
  ended.Stop();

  // Each row is a record that must not lead to a signal. The second names the live process with a
  // start time that is off by one, so a matching process id alone is not enough.
  struct Case {
    const char* name;
    std::optional<FrameworkProcess> record;
    FrameworkStopResult result;
  } cases[] = {
      {"no record", std::nullopt, FrameworkStopResult::kNotRecorded},
      {"another start time", FrameworkProcess{framework.pid(), started + 1}, FrameworkStopResult::kNotRunning},
      {"a process that has ended", FrameworkProcess{endedPid, started}, FrameworkStopResult::kNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stopStartedFramework(c.record, std::chrono::milliseconds(200)), c.result);
    // Checked after each row, because the right result code alone would not show that the live
    // process was left alone.
    EXPECT_TRUE(running(framework));
  }
}

TEST(FrameworkStop, LeavesAnotherUsersProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  Process theirs = startAs({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "60"}, "sleep");
  // The start time as the launcher would have read it: /proc/<pid>/stat's field 22.
  const std::string stat = qyx::testing::ReadFile("/proc/" + std::to_string(theirs.pid()) + "/stat");
  // With the true process id and start time in the record, the user is the one thing that differs,
  // so this case rests on the owner check.
  const auto parsed = ParseProcessStat(stat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(stopStartedFramework(FrameworkProcess{theirs.pid(), parsed->startTime}, std::chrono::milliseconds(200)),
            FrameworkStopResult::kNotRunning);
  EXPECT_TRUE(running(theirs));
}

TEST(FrameworkStop, StopsTheRecordedFramework) {
  Process framework = startAs({"sleep", "60"}, "sleep");
  const FrameworkProcess record{framework.pid(), *ProcessStartTime(framework.pid())};
  // No timeout is passed, so the default applies. A plain sleep ends on SIGTERM, hence kStopped
  // and not kKilled.
  EXPECT_EQ(stopStartedFramework(record), FrameworkStopResult::kStopped);
  EXPECT_EQ(framework.Wait(std::chrono::seconds(5)), -1);  // ended by a signal
}

TEST(FrameworkStop, KillsAFrameworkThatIgnoresTerm) {
  // An ignored signal stays ignored across exec: the sleep ignores SIGTERM.
  Process framework = startAs({"/bin/sh", "-c", "trap '' TERM; exec sleep 60"}, "sleep");
  const FrameworkProcess record{framework.pid(), *ProcessStartTime(framework.pid())};
  // Taken before the call so that the lower bound covers the whole 300 ms of grace: a SIGKILL sent
  // too early could still give kKilled but would fail the check of the elapsed time.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stopStartedFramework(record, std::chrono::milliseconds(300)), FrameworkStopResult::kKilled);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(framework.Wait(std::chrono::seconds(5)), -1);
}

TEST(FrameworkStop, ReadsTheRecordOfThisUsersRuntimeFolder) {
  qyx::testing::TempDir runtime("zidi-runtime");
  qyx::testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path());
  Process framework = startAs({"sleep", "60"}, "sleep");
  // Nothing is recorded in the fresh runtime folder yet, so the process must survive this call;
  // otherwise the second call could not report kStopped.
  EXPECT_EQ(stopFrameworkIfStartedHere(), FrameworkStopResult::kNotRecorded);
  ASSERT_TRUE(WriteFrameworkPidFile(framework.pid()).ok());
  EXPECT_EQ(stopFrameworkIfStartedHere(), FrameworkStopResult::kStopped);
  EXPECT_EQ(framework.Wait(std::chrono::seconds(5)), -1);
}

}  // namespace
}  // namespace zidi
