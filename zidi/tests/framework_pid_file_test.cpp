// The framework's process record: its text, /proc/<pid>/stat, and the file in the runtime folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "zidi/FrameworkPidFile.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace zidi {
namespace {

using qyx::testing::Process;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

// The format is strict: a pid, one space, a start time and at most one line feed. Signs, leading
// zeros, tabs, extra spaces and a third number each reject the whole text rather than part of it.
TEST(FrameworkPidFileTest, ParsesOnlyTwoDecimalNumbers) {
  struct Case {
    std::string text;
    std::optional<FrameworkProcess> want;
  };
  // The pairs around each limit matter most: pid 4194304 passes and 4194305 fails, while the start
  // time may be 0 or the largest 64-bit value but not one more, so overflow must be refused and
  // not wrapped.
  const std::vector<Case> cases = {
      {"1234 5678\n", FrameworkProcess{1234, 5678}},
      {"1234 5678", FrameworkProcess{1234, 5678}},
      {"4194304 18446744073709551615\n", FrameworkProcess{4194304, 18446744073709551615ull}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"1234", std::nullopt},
      {"1 5\n", std::nullopt},
      {"0 5\n", std::nullopt},
      {"4194305 5\n", std::nullopt},
      {"12 34 56\n", std::nullopt},
      {"12  34\n", std::nullopt},
      {" 12 34\n", std::nullopt},
      {"-12 34\n", std::nullopt},
      {"+12 34\n", std::nullopt},
      {"12 34\n\n", std::nullopt},
      {"12 0x34\n", std::nullopt},
      {"0012 34\n", std::nullopt},
      {"12 034\n", std::nullopt},
      {"12 0\n", FrameworkProcess{12, 0}},
      {"12 18446744073709551616\n", std::nullopt},
      {"12 " + std::string(100, '1') + "\n", std::nullopt},
      {"12\t34\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFrameworkPidFile(c.text), c.want);
  }
  // The writer ends with the line feed that the parser treats as optional.
  EXPECT_EQ(FormatFrameworkPidFile({1234, 5678}), "1234 5678\n");
}

// A command name may itself hold spaces and parentheses, so fields can only be counted from the
// last closing one.
TEST(FrameworkPidFileTest, ReadsStateAndStartTimeAfterTheCommandsLastParenthesis) {
  // Everything after the state: it begins at field 4, so its 19th value, 987654, is field 22, the
  // start time.
  const std::string tail = " 1 42 42 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 987654 1000 200 18446744073709551615\n";
  struct Case {
    std::string text;
    std::optional<char> state;
    std::uint64_t start = 0;
  };
  // In the second case the name is "a) b) Z 1 2 (c"; stopping at its second closing parenthesis
  // would report state Z instead of R.
  const std::vector<Case> cases = {
      {"42 (node) S" + tail, 'S', 987654},
      {"42 (a) b) Z 1 2 (c) R" + tail, 'R', 987654},
      {"42 (x y) Z" + tail, 'Z', 987654},
      {"42 () S" + tail, 'S', 987654},
      {"42 (node) S 1 42\n", std::nullopt},
      {"42 (node) SS" + tail, std::nullopt},
      {"42 (node) S  1 42 42" + tail, std::nullopt},
      {"42 node S" + tail, std::nullopt},
      {"42 (node) S 1 42 42 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 -5 1\n", std::nullopt},
      {"", std::nullopt},
      {"42 (" + std::string(5000, 'x') + ") S" + tail, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto stat = ParseProcessStat(c.text);
    // Must be an ASSERT, since the lines below dereference c.state whenever stat has a value.
    ASSERT_EQ(stat.has_value(), c.state.has_value());
    if (stat) {
      EXPECT_EQ(stat->state, *c.state);
      EXPECT_EQ(stat->startTime, c.start);
    }
  }
  // Every cut of a real line up to the end of field 22 fails.
  const std::string line = "42 (node) S" + tail;
  // The index of the space after 987654. The longest cut holds all six digits without that space
  // and must still fail, because a number at the end of the text may be incomplete.
  const auto field22End = line.find(" 1000");
  for (std::size_t n = 0; n <= field22End; ++n) EXPECT_FALSE(ParseProcessStat(line.substr(0, n)).has_value()) << n;
}

class FrameworkPidFileOnDiskTest : public ::testing::Test {
 protected:
  // Declared before env_, which is initialised from its path.
  TempDir runtime_{"zidi-runtime"};
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path()};
};

TEST_F(FrameworkPidFileOnDiskTest, RecordsAProcessAndSignalsOnlyThatOne) {
  auto child = Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  auto written = WriteFrameworkPidFile(child->pid());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(ReadFrameworkPidFile(), *written);
  EXPECT_TRUE(IsRunning(*written));
  struct stat st {};
  ASSERT_EQ(::stat((runtime_.path() + "/vesk").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((runtime_.path() + "/vesk/framework.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another start time is another process: left alone.
  FrameworkProcess other = *written;
  // Same pid, different start time: what a reused pid would look like.
  ++other.startTime;
  EXPECT_FALSE(IsRunning(other));
  EXPECT_FALSE(SignalFramework(other, SIGTERM).ok());
  // No exit within 100 ms shows that SIGTERM did not reach the child.
  EXPECT_EQ(child->Wait(std::chrono::milliseconds(100)), std::nullopt);

  ASSERT_TRUE(SignalFramework(*written, SIGTERM).ok());
  EXPECT_EQ(child->Wait(), -1);
  EXPECT_FALSE(IsRunning(*written));
  EXPECT_FALSE(SignalFramework(*written, SIGTERM).ok());
}

TEST_F(FrameworkPidFileOnDiskTest, ReadsNothingThroughALinkOrWithoutARuntimeFolder) {
  std::filesystem::create_directories(runtime_.path() + "/vesk");
  // The target holds a well-formed record, so the empty result below comes from the link and not
  // from the text.
  qyx::testing::WriteFile(runtime_.path() + "/elsewhere", "1234 5678\n");
  std::filesystem::create_symlink(runtime_.path() + "/elsewhere", runtime_.path() + "/vesk/framework.pid");
  EXPECT_EQ(ReadFrameworkPidFile(), std::nullopt);
  {
    ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
    EXPECT_EQ(FrameworkPidFilePath(), std::nullopt);
    // The test's own pid is certainly alive, which leaves the relative folder as the reason for
    // failure.
    EXPECT_FALSE(WriteFrameworkPidFile(::getpid()).ok());
  }
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(ReadFrameworkPidFile(), std::nullopt);
}

TEST_F(FrameworkPidFileOnDiskTest, AGoneProcessIsNotRecorded) {
  auto child = Process::Start({"/bin/true"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // The child must have been waited for first, so that its pid no longer names a process whose
  // start time could be read.
  ASSERT_EQ(child->Wait(), 0);
  child->Stop();
  EXPECT_FALSE(WriteFrameworkPidFile(pid).ok());
  EXPECT_EQ(ReadFrameworkPidFile(), std::nullopt);
}

}  // namespace
}  // namespace zidi
