// The shared test helpers: groups really end, time-outs really stop, texts are exact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/hex.h"
#include "tests/support/port_squatter.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

namespace qyx::testing {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so a
// killed process counts as alive until it has been reaped.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessTest, DestructionEndsTheWholeGroup) {
  pid_t grandchild = -1;
  {
    // The shell starts sleep in the background, prints its pid with $! and then waits, so the
    // group holds a child and a grandchild that the test knows only by number.
    auto p = Process::Start({"sh", "-c", "sleep 300 & echo $!; wait"}, std::nullopt, Output::kCapture);
    ASSERT_TRUE(p);
    auto line = p->ReadLine();
    ASSERT_TRUE(line);
    grandchild = std::atoi(line->c_str());
    ASSERT_GT(grandchild, 0);
    // The shell leads a group whose id is its own pid, and the sleep has inherited that group.
    EXPECT_EQ(::getpgid(grandchild), p->pid());
    // The group must not be the test program's own, or a signal sent to the group would hit the
    // test as well.
    EXPECT_NE(::getpgid(p->pid()), ::getpgid(0));
  }
  // The grandchild is not a child of the test, so the test cannot wait for it directly; whoever
  // reaps it does so in its own time, hence the polling.
  EXPECT_TRUE(WaitFor([&] { return !Alive(grandchild); }));
}

TEST(ProcessTest, WaitGivesTheExitStatusAndStopEndsAProgramThatIgnoresTerm) {
  auto done = Process::Start({"sh", "-c", "exit 7"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Wait(), std::optional<int>(7));

  // "ready" is printed after the trap is set, so once that line is read the shell is sure to
  // ignore TERM.
  auto stubborn = Process::Start({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                                 std::nullopt, Output::kCapture);
  ASSERT_TRUE(stubborn);
  ASSERT_EQ(stubborn->ReadLine(), std::optional<std::string>("ready"));
  // A wait that runs out gives no status and leaves the program running for the Stop below.
  EXPECT_EQ(stubborn->Wait(50ms), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  // TERM has no effect here, so Stop must use something stronger after its 100 ms; -1 stands for
  // an end without an exit code.
  EXPECT_EQ(stubborn->Stop(100ms), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessTest, RunProcessCapturesAndTimesOut) {
  // The last argument adds the error stream to the captured text, which is why both lines are
  // expected.
  auto ok = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, std::vector<std::string>{"A=1"}, true);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.out, "out\nerr\n");

  // The list given is the child's whole environment, not an addition to the test's: $HOME expands
  // to nothing and only the 1 of A is printed.
  auto env = RunProcess({"/bin/sh", "-c", "echo \"$A$HOME\""}, std::vector<std::string>{"A=1"});
  EXPECT_EQ(env.out, "1\n");

  const auto start = std::chrono::steady_clock::now();
  // What was written before the limit is kept, although the program is ended in the middle of its
  // sleep.
  auto slow = RunProcess({"sh", "-c", "echo partial; sleep 300"}, std::nullopt, false, 200ms);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_EQ(slow.out, "partial\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A program that cannot be started gives the same -1, with no exception.
  EXPECT_EQ(RunProcess({"/nonexistent/program"}).exit_code, -1);
}

// Where a program's output goes and where it runs: its errors alone on the pipe, or everything
// appended to a log file (what an earlier run wrote stays), in the folder it was given.
TEST(ProcessTest, OutputGoesWhereAskedAndTheProgramRunsInItsFolder) {
  TempDir dir;
  // pwd writes to standard output, so its line would show up in ReadAll if more than the errors
  // were captured.
  auto errors = Process::Start({"/bin/sh", "-c", "pwd; echo err >&2"},
                               StartOptions{std::nullopt, Output::kCaptureErrors, dir.path(), {}});
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->ReadAll(), "err\n");
  EXPECT_EQ(errors->Wait(), std::optional<int>(0));

  const std::string log = dir.path() + "/run.log";
  WriteFile(log, "before\n");
  auto logged = Process::Start({"/bin/sh", "-c", "pwd; echo err >&2; echo \"$A\""},
                               StartOptions{EnvironmentWith({"A=extra"}), Output::kAppendToFile, dir.path(), log});
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->Wait(), std::optional<int>(0));
  EXPECT_EQ(ReadFile(log), "before\n" + dir.path() + "\nerr\nextra\n");
  // StartLogged takes just the additional entries and the log path; the earlier lines must still
  // be there, with this run's line after them.
  auto again = StartLogged({"/bin/sh", "-c", "echo \"$A\" >&2; exit 4"}, {"A=again"}, log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Wait(), std::optional<int>(4));
  EXPECT_EQ(ReadFile(log), "before\n" + dir.path() + "\nerr\nextra\nagain\n");
}

TEST(HexTest, WritesAndReadsTestTexts) {
  EXPECT_EQ(Hex(Bytes{0x51, 0x2c, 0x00, 0xff}), "51 2c 00 ff");
  EXPECT_EQ(Hex(Bytes{}), "");
  // Upper and lower case both read, and a newline separates bytes as well as a space does.
  EXPECT_EQ(FromHex("51 2C 00\nff"), (Bytes{0x51, 0x2c, 0x00, 0xff}));
  EXPECT_EQ(FromHex("512c"), (Bytes{0x51, 0x2c}));
  // An odd number of digits, letters outside hex, a dash as separator, and a byte split by a space
  // are all refused.
  for (const char* bad : {"5", "51 2", "zz", "51-2c", "5 1"}) EXPECT_EQ(ParseHex(bad), std::nullopt) << bad;
}

TEST(PortSquatterTest, HoldsItsPortUntilDestroyed) {
  int port = 0;
  {
    // Given no port, the squatter takes a free one and reports it.
    PortSquatter squatter;
    ASSERT_TRUE(squatter.ok());
    port = squatter.port();
    ASSERT_GT(port, 0);
    // The first squatter is still alive, so a second bind to the same port has to fail.
    PortSquatter second(port);
    EXPECT_FALSE(second.ok());
  }
  PortSquatter again(port);
  EXPECT_TRUE(again.ok());
}

TEST(TempHomeTest, PointsHomeIntoAFolderAndRestoresTheEnvironment) {
  // Gives the variable a known value first, so that the last check compares with something other
  // than what the machine happens to have set.
  ScopedEnv outer("XDG_DATA_HOME", std::string("/outer/data"));
  std::string path;
  {
    TempHome home;
    path = home.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(std::getenv("HOME"), path);
    EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), path + "/data");
    EXPECT_EQ(home.ConfigPath(), path + "/data/VESK/config.json");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), "/outer/data");
}

TEST(WaitForTest, AnswersAsSoonAsTheConditionHoldsOrAtTheLimit) {
  int calls = 0;
  // The condition holds on its third check, and the count shows that it is not asked again after
  // that.
  EXPECT_TRUE(WaitFor([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A test body that lacks its prerequisite; anything after the helper must not run.
void LacksAWidget() {
  // The macro returns from this function, so the line after it would add a second result, which
  // the caller's count of one would catch.
  QYX_SKIP_OR_FAIL(std::string("no widget here"));
  ADD_FAILURE() << "went on past the helper";
}

TEST(SkipOrFailTest, SkipsOnADevelopersMachineAndFailsUnderCi) {
  struct Case {
    std::optional<std::string> ci;
    ::testing::TestPartResult::Type result;
  };
  // Unset and empty both skip, while any other text fails: the value need not be "true".
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci.value_or("(unset)"));
    ScopedEnv ci("CI", c.ci);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The reporter above diverts the result into the array, so the skip or fatal failure is
      // inspected here instead of becoming this test's own.
      LacksAWidget();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.result);
    EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr("no widget here"));
  }
}

}  // namespace
TEST(ProcessTest, AnEnvironmentEntryGivenReplacesTheOneOfItsName) {
  ::setenv("QYX_SUPPORT_TEST_VAR", "old", 1);
  // The list is built while the old value is set in the test's own environment; the later unsetenv
  // does not alter it.
  const auto env = EnvironmentWith({"QYX_SUPPORT_TEST_VAR=new", "QYX_SUPPORT_TEST_OTHER=1"});
  ::unsetenv("QYX_SUPPORT_TEST_VAR");
  // One entry means the old one was replaced; had the new one merely been appended, the count
  // would be 2.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("QYX_SUPPORT_TEST_VAR=", 0) == 0; }), 1);
  // The child's getenv takes the first entry of a name: it must see the new value.
  EXPECT_EQ(RunProcess({"printenv", "QYX_SUPPORT_TEST_VAR"}, env).out, "new\n");
}

TEST(XvfbTest, TwoDisplaysAtOnceEachWithItsTrayAndGoneWithTheirOwners) {
  std::string first_display;
  {
    // Both servers live at the same time, and their sizes differ so that an answer tells which
    // display gave it.
    auto first = Xvfb::Start({.width = 800, .height = 600, .tray = true});
    auto second = Xvfb::Start({.width = 640, .height = 480});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->display(), second->display());
    first_display = first->display();
    // The tray host docks on the display: a window of its class exists there.
    EXPECT_TRUE(WaitFor([&] {
      return RunProcess({"xdotool", "search", "--class", "trayer"}, EnvironmentWith({first->DisplayEnv()})).exit_code == 0;
    }, std::chrono::seconds(10)));
    const auto geometry = RunProcess({"xdotool", "getdisplaygeometry"}, EnvironmentWith({second->DisplayEnv()}));
    // 640 480 shows that the DISPLAY entry led to the second server; the first would answer 800
    // 600.
    EXPECT_EQ(geometry.out, "640 480\n");
  }
  // Both owners are gone, so the name saved earlier must no longer lead to a server.
  EXPECT_NE(RunProcess({"xdotool", "getdisplaygeometry"}, EnvironmentWith({"DISPLAY=" + first_display}), true,
                       std::chrono::seconds(10)).exit_code, 0);
}

}  // namespace qyx::testing
