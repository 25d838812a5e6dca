// The posix_spawn runner with real programs: argument vectors reach the program untouched, output
// is capped, a time-out kills the program's whole group or leaves it to the one reaper.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/runner.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace platform::process {
namespace {

using qyx::testing::ReadFile;
using qyx::testing::TempDir;
using qyx::testing::WaitFor;
using std::chrono::milliseconds;

RunRequest Capture(std::vector<std::string> argv, std::size_t cap = kDefaultOutputCap) {
  RunRequest request;
  request.argv = std::move(argv);
  request.capture = true;
  request.output_cap = cap;
  request.limit = std::chrono::seconds(20);
  return request;
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

TEST(ProcessRunnerTest, RunsAnArgumentVectorAndGivesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::size_t cap;
    std::string out;
    int exit_code;
  } cases[] = {
      // No shell: the words reach the program as they are.
      {{"/bin/echo", "$(id)", "a b", ";", "*"}, kDefaultOutputCap, "$(id) a b ; *\n", 0},
      {{"printf", "%s", "found on PATH"}, kDefaultOutputCap, "found on PATH", 0},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, kDefaultOutputCap, "out\n", 3},
      {{"/bin/sh", "-c", "kill -9 $$"}, kDefaultOutputCap, "", -1},
      {{"/bin/cat"}, kDefaultOutputCap, "", 0},  // standard input is /dev/null
      // Output beyond the cap is read and dropped, so the program is never blocked on it.
      {{"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}, 10, "xxxxxxxxxx", 0},
      {{"/bin/sh", "-c", "head -c 300000 /dev/zero"}, 1 << 20, std::string(300000, '\0'), 0},
  };
  auto runner = SystemRunner();
  for (const auto& c : cases) {
    auto run = runner->Run(Capture(c.argv, c.cap));
    ASSERT_TRUE(run.ok()) << c.argv[0] << ": " << run.error();
    EXPECT_EQ(run->out, c.out) << c.argv.back();
    EXPECT_EQ(run->exit_code, c.exit_code) << c.argv.back();
  }
}

TEST(ProcessRunnerTest, ProgramsThatCannotStartAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{}, "no program"},
      {{""}, "no program"},
      {{"no-such-program-anywhere"}, "no-such-program-anywhere: No such file or directory"},
      {{"/nonexistent/tool"}, "/nonexistent/tool: No such file or directory"},
      {{"bin/echo", "x"}, "program path is not absolute: bin/echo"},
  };
  for (const auto& c : cases) {
    auto run = SystemRunner()->Run(Capture(c.argv));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(SystemRunner()->Launch(c.argv).error(), c.error);
  }
}

TEST(ProcessRunnerTest, TimeOutKillsTheProgramAndWhatItStarted) {
  TempDir dir("runner");
  const std::string pids = dir.path() + "/pids";
  RunRequest request = Capture({"/bin/sh", "-c", "sleep 60 & echo $! > \"$0\"; exec sleep 60", pids});
  request.limit = milliseconds(300);
  auto run = SystemRunner()->Run(request);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.errorKind(), qyx::ErrorKind::kTimeout);
  EXPECT_EQ(run.error(), "/bin/sh did not end within 300 ms");
  const pid_t grandchild = std::stoi(ReadFile(pids));
  // The background sleep was in the program's group: it is gone (and reaped by init).
  EXPECT_TRUE(WaitFor([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(ProcessRunnerTest, OutputHeldOpenByABackgroundChildIsNotWaitedFor) {
  TempDir dir("runner");
  const std::string pids = dir.path() + "/pids";
  // The background sleep keeps the output pipe open; the program itself ends at once.
  auto run = SystemRunner()->Run(Capture({"/bin/sh", "-c", "sleep 60 & echo $! > \"$0\"; echo done", pids}));
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "done\n");
  EXPECT_EQ(run->exit_code, 0);
  ::kill(std::stoi(ReadFile(pids)), SIGKILL);
}

TEST(ProcessRunnerTest, ChildrenLeftRunningShareOneReaper) {
  ASSERT_TRUE(WaitFor([] { return ChildrenAwaitingReap() == 0; }));
  // The reaper thread may be started by the first child; it is the only thread added.
  const int threads_before = ThreadCount();
  constexpr int kChildren = 12;
  for (int i = 0; i < kChildren; ++i) {
    RunRequest request;
    request.argv = {"/bin/sleep", "2"};
    request.limit = milliseconds(1);
    request.on_timeout = OnTimeout::kLeave;
    auto run = SystemRunner()->Run(request);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.errorKind(), qyx::ErrorKind::kTimeout);
  }
  EXPECT_EQ(ChildrenAwaitingReap(), static_cast<std::size_t>(kChildren));
  EXPECT_LE(ThreadCount(), threads_before + 1);
  // Each is collected when it ends: no zombie stays behind.
  EXPECT_TRUE(WaitFor([] { return ChildrenAwaitingReap() == 0; }));
}

TEST(ProcessRunnerTest, LaunchedProgramRunsInASessionOfItsOwnAndIsReaped) {
  TempDir dir("runner");
  const std::string out = dir.path() + "/session";
  // Field 6 of /proc/<pid>/stat is the session id: a session leader's equals its pid.
  ASSERT_TRUE(SystemRunner()->Launch({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$0\"", out}).ok());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; }));
  const std::string text = ReadFile(out);
  const auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, space), text.substr(space + 1, text.size() - space - 2));
  EXPECT_TRUE(WaitFor([] { return ChildrenAwaitingReap() == 0; }));
}

TEST(ProcessRunnerTest, TrackedLaunchGivesTheProgramsProcessId) {
  TempDir dir("runner");
  const std::string out = dir.path() + "/pid";
  auto launched = SystemRunner()->LaunchTracked({"/bin/sh", "-c", "echo $$ > \"$0\"", out});
  ASSERT_TRUE(launched.ok()) << launched.error();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; }));
  EXPECT_EQ(ReadFile(out), std::to_string(*launched) + "\n");
  EXPECT_TRUE(WaitFor([] { return ChildrenAwaitingReap() == 0; }));
  EXPECT_FALSE(SystemRunner()->LaunchTracked({"relative/path"}).ok());
}

}  // namespace
}  // namespace platform::process
