// The framework is stopped only when the record names it exactly: same process id, same start
// time, same user. Real processes stand in for the framework.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FrameworkStop.h"
#include "tests/support/process.h"
#include "tests/support/wait_for.h"

namespace zidi {
namespace {

using qyx::testing::Process;
using qyx::testing::WaitFor;

std::string commandLine(pid_t pid) {
  std::string text = "/proc/" + std::to_string(pid) + "/cmdline";
  FILE* file = std::fopen(text.c_str(), "r");
  if (!file) return "";
  char buffer[256] = {};
  const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  return std::string(buffer, length);
}

// Runs `argv` until its command line has become `expected` (the exec of a wrapper is done).
Process startAs(const std::vector<std::string>& argv, const std::string& expected) {
  std::optional<Process> process = Process::Start(argv);
  EXPECT_TRUE(process);
  EXPECT_TRUE(WaitFor([&] { return commandLine(process->pid()).rfind(expected, 0) == 0; }));
  return std::move(*process);
}

bool running(Process& process) { return !process.Wait(std::chrono::milliseconds(0)); }

TEST(FrameworkStop, ReadsStartTimeAndUidOfRunningProcess) {
  const auto own = processStartTime(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
  EXPECT_EQ(processRealUid(::getpid()), ::getuid());
  // A command name with spaces and brackets does not shift the fields.
  Process odd = startAs({"/bin/bash", "-c", "exec -a 'x) (y' sleep 60"}, "x) (y");
  EXPECT_TRUE(processStartTime(odd.pid()));
  EXPECT_GE(*processStartTime(odd.pid()), *own);
}

TEST(FrameworkStop, LeavesWhatThisProgramDidNotStart) {
  Process framework = startAs({"sleep", "60"}, "sleep");
  const std::uint64_t started = *processStartTime(framework.pid());

  Process ended = startAs({"sleep", "60"}, "sleep");
  const pid_t endedPid = ended.pid();
  ended.Stop();

  struct Case {
    const char* name;
    std::optional<FrameworkRecord> record;
    FrameworkStopResult result;
  } cases[] = {
      {"no record", std::nullopt, FrameworkStopResult::kNotRecorded},
      {"no process id", FrameworkRecord{0, started}, FrameworkStopResult::kNotRecorded},
      {"another start time", FrameworkRecord{framework.pid(), started + 1}, FrameworkStopResult::kNotOurs},
      {"a process that has ended", FrameworkRecord{endedPid, started}, FrameworkStopResult::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stopStartedFramework(c.record, std::chrono::milliseconds(200)), c.result);
    EXPECT_TRUE(running(framework));
  }
}

TEST(FrameworkStop, LeavesAnotherUsersProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  Process theirs = startAs({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "60"}, "sleep");
  const FrameworkRecord record{theirs.pid(), *processStartTime(theirs.pid())};
  EXPECT_EQ(processRealUid(theirs.pid()), 65534u);
  EXPECT_EQ(stopStartedFramework(record, std::chrono::milliseconds(200)), FrameworkStopResult::kNotOurs);
  EXPECT_TRUE(running(theirs));
}

TEST(FrameworkStop, StopsTheRecordedFramework) {
  Process framework = startAs({"sleep", "60"}, "sleep");
  const FrameworkRecord record{framework.pid(), *processStartTime(framework.pid())};
  EXPECT_EQ(stopStartedFramework(record), FrameworkStopResult::kStopped);
  EXPECT_EQ(framework.Wait(std::chrono::seconds(5)), -1);  // ended by a signal
}

TEST(FrameworkStop, KillsAFrameworkThatIgnoresTerm) {
  // An ignored signal stays ignored across exec: the sleep ignores SIGTERM.
  Process framework = startAs({"/bin/sh", "-c", "trap '' TERM; exec sleep 60"}, "sleep");
  const FrameworkRecord record{framework.pid(), *processStartTime(framework.pid())};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stopStartedFramework(record, std::chrono::milliseconds(300)), FrameworkStopResult::kKilled);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(framework.Wait(std::chrono::seconds(5)), -1);
}

}  // namespace
}  // namespace zidi
