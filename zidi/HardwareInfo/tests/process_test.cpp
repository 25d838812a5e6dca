/*
 * Runs real programs to check how a tool's output, a missing tool, broken UTF-8 and an overrun
 * time limit reach the caller. The sysctl-style lookups read a fixture tree instead of the live
 * machine.
 */
#include <gtest/gtest.h>

#include "zidi/HardwareInfo/Kit/Process.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"

namespace zidi {
namespace {

TEST(RunProcessTest, GivesTheOutputOfAnArgumentVector) {
  EXPECT_EQ(runProcess("/bin/echo", {"hello", "$(id)", "a b"}), "hello $(id) a b\n");
  EXPECT_EQ(runProcess("/bin/true", {}), std::nullopt) << "no output is none";
}

TEST(RunProcessTest, MissingToolLogsOneLineAndGivesNone) {
  testing::LogCapture log;
  EXPECT_EQ(runProcess("/nonexistent/tool", {}), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, LogLevel::debug);
}

TEST(RunProcessTest, InvalidUtf8IsReplaced) {
  // printf turns the octal escape into the byte 0xFF, which UTF-8 does not allow, so U+FFFD (EF BF
  // BD) takes its place. The literal is split because "b" would otherwise be read as another hex
  // digit.
  EXPECT_EQ(runProcess("/usr/bin/printf", {"a\\377b"}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(RepairUtf8("\xC3\xA9\xE2\x82"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(RepairUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong forms are invalid";
}

TEST(RunProcessTest, ToolThatOutlivesItsTimeOutIsKilledAndReaped) {
  auto started = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's own process, so killing that process ends the sleep. "partial"
  // is given up with it.
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "echo partial; exec sleep 30"}, std::chrono::milliseconds(300)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(SysctlByNameTest, ReadsTheTopology) {
  testing::TempTree tree("linux_desktop");
  EXPECT_EQ(sysctlByName("hw.logicalcpu", tree.root()), 4);
  EXPECT_EQ(sysctlByName("hw.physicalcpu", tree.root()), 2);
  EXPECT_EQ(sysctlByName("hw.ncpu", tree.root()), 4);
  EXPECT_EQ(sysctlByName("hw.memsize", tree.root()), 16384000LL * 1024);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sysctlByName("kern.nothing", tree.root()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No such file or directory\n");
}

}  // namespace
}  // namespace zidi
