// The tray application's session seams: the autostart entry (its Exec quoting read back by a
// real desktop-entry reader), the launcher's argument vectors and its delayed start, and the wake
// source against a stand-in logind on a private bus.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/desktop/autostart.h"
#include "platform/desktop/launcher.h"
#include "platform/desktop/wake.h"
#include "platform/notify/testing/private_bus.h"
#include "platform/process/testing/fake_runner.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;
using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// ---- Exec quoting ----

struct ExecCase {
  std::string program;
  std::vector<std::string> args;
  std::string exec;  // as it stands in the file
};

TEST(DesktopEntryExecTest, QuotesAndEscapesAtBothLevels) {
  const std::vector<ExecCase> cases = {
      {"/usr/bin/ferrodock-zidi", {"--agent"}, R"("/usr/bin/ferrodock-zidi" --agent)"},
      {"/opt/a b/zidi", {"--agent"}, R"("/opt/a b/zidi" --agent)"},
      // A quote, a dollar and a backtick get a backslash inside the quotes, which the string
      // level doubles.
      {R"(/x/a"b)", {}, R"("/x/a\\"b")"},
      {"/x/$HOME/z", {}, R"("/x/\\$HOME/z")"},
      {"/x/a`b", {}, R"("/x/a\\`b")"},
      // A backslash: two at the quoting level, four in the file.
      {R"(/x/a\b)", {}, R"("/x/a\\\\b")"},
      {"/x/100%", {}, R"("/x/100%%")"},
      {R"x(/t/a b'$(touch x)"/ferrodock-zidi)x", {"--agent"}, R"x("/t/a b'\\$(touch x)\\"/ferrodock-zidi" --agent)x"},
      // Arguments are quoted only when they need it.
      {"/p", {"a b", "", "%u", "plain"}, R"("/p" "a b" "" %%u plain)"},
  };
  for (const auto& c : cases) {
    auto exec = DesktopEntryExec(c.program, c.args);
    ASSERT_TRUE(exec.ok()) << c.program << ": " << exec.error();
    EXPECT_EQ(*exec, c.exec) << c.program;
  }
}

TEST(DesktopEntryExecTest, RefusesWhatAnEntryCannotHold) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/x/a\nb", {}},        {"/x/a\tb", {}}, {"/x/a\rb", {}}, {std::string("/x/a\x7f", 5), {}},
      {"/x/a", {"--agent\n"}}, {"relative/zidi", {}}, {"", {}},
  };
  for (const auto& [program, args] : cases) {
    EXPECT_FALSE(DesktopEntryExec(program, args).ok()) << program;
    EXPECT_FALSE(AutostartEntryText("Ferrodock Zidi", program, args).ok()) << program;
  }
}

// gio, a real reader of desktop entries, starts the program the entry names with exactly the
// arguments written, from a folder full of characters a shell or the two escape levels would
// take apart. Nothing of the folder's name runs.
TEST(DesktopEntryExecTest, RealReaderGetsTheProgramAndArgumentsBack) {
  if (::access("/usr/bin/gio", X_OK) != 0) QYX_SKIP_OR_FAIL("gio (package libglib2.0-bin) is missing");
  TempDir dir("autostart-gio");
  const std::string folder = dir.path() + R"x(/a b'$(touch x)"\c)x";
  fs::create_directories(folder);
  const std::string program = folder + "/prog";
  const std::string record = dir.path() + "/argv";
  WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + "'\n");
  ::chmod(program.c_str(), 0755);
  auto text = AutostartEntryText("T", program, {"--agent", "two words"});
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string entry = dir.path() + "/t.desktop";
  WriteFile(entry, *text);

  auto launched = qyx::testing::RunProcess({"/usr/bin/gio", "launch", entry}, std::nullopt, true);
  ASSERT_EQ(launched.exit_code, 0) << launched.out;
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return fs::exists(record); }));
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return ReadFile(record).size() > 0; }));
  EXPECT_EQ(ReadFile(record), program + "\n--agent\ntwo words\n");
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists(dir.path() + "/x"));
}

// ---- the autostart entry on disk ----

class AutostartFileTest : public ::testing::Test {
 protected:
  TempDir home_{"autostart"};
  ScopedEnv config_{"XDG_CONFIG_HOME", home_.path() + "/config"};
  std::string entryPath() const { return home_.path() + "/config/autostart/com.vesk.fdgearmac.agent.desktop"; }
  std::unique_ptr<Autostart> autostart_ = MakeXdgAutostart("com.vesk.fdgearmac.agent", "Ferrodock Zidi");
};

TEST_F(AutostartFileTest, WritesTheEntryByteExactWithMode0644WhateverTheUmask) {
  const mode_t old = ::umask(077);
  auto status = autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"});
  ::umask(old);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, AutostartStatus::kEnabled);
  EXPECT_EQ(ReadFile(entryPath()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ferrodock Zidi\n"
            "Exec=\"/opt/fz/ferrodock-zidi\" --agent\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the entry: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(entryPath()).parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"com.vesk.fdgearmac.agent.desktop"});
}

TEST_F(AutostartFileTest, AnEntryTheUserSwitchedOffIsKept) {
  for (const std::string disabled : {
           "[Desktop Entry]\nType=Application\nExec=/old --agent\nHidden=true\n",
           "[Desktop Entry]\nType=Application\nExec=/old --agent\nX-GNOME-Autostart-enabled=false\n",
           "[Desktop Entry]\n  X-GNOME-Autostart-enabled = false \n",
       }) {
    WriteFile(entryPath(), disabled);
    auto status = autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, AutostartStatus::kDisabledByUser);
    EXPECT_EQ(ReadFile(entryPath()), disabled);
  }
  // Enabled, or switched off only in another group: replaced by ours.
  for (const std::string enabled : {
           "[Desktop Entry]\nExec=/old --agent\nX-GNOME-Autostart-enabled=true\n",
           "[Desktop Entry]\nExec=/old\n[Desktop Action x]\nHidden=true\n",
       }) {
    WriteFile(entryPath(), enabled);
    auto status = autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, AutostartStatus::kEnabled);
    EXPECT_NE(ReadFile(entryPath()).find("Exec=\"/opt/fz/ferrodock-zidi\" --agent\n"), std::string::npos);
  }
}

// Booleans as GLib's key-file reader takes them (the table was checked against GLib 2.74's
// g_key_file_get_boolean): "1"/"0" count, case matters, the last value of a key wins, a value
// that is no boolean leaves the key's default.
TEST(EntryDisabledByUserTest, ReadsBooleansAsGLibDoes) {
  const struct {
    const char* lines;  // below "[Desktop Entry]\n"
    bool disabled;
  } rows[] = {
      {"Hidden=1\n", true},
      {"Hidden=true\n", true},
      {"Hidden= 1 \n", true},
      {"  Hidden =1\n", true},
      {"Hidden=0\n", false},
      {"Hidden=false\n", false},
      {"Hidden=True\n", false},
      {"Hidden=yes\n", false},
      {"Hidden[de]=1\n", false},
      {"X-GNOME-Autostart-enabled=0\n", true},
      {"X-GNOME-Autostart-enabled=false \n", true},
      {"X-GNOME-Autostart-enabled=1\n", false},
      {"X-GNOME-Autostart-enabled=no\n", false},
      {"Hidden=1\nHidden=0\n", false},
      {"Hidden=0\nHidden=1\n", true},
      {"Hidden=true\nHidden=maybe\n", false},
      {"X-GNOME-Autostart-enabled=0\nX-GNOME-Autostart-enabled=true\n", false},
      {"Hidden=1\n[Other]\nx=1\n[Desktop Entry]\nHidden=0\n", false},
      {"Hidden=0\n[Other]\nHidden=1\n", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(EntryDisabledByUser(std::string("[Desktop Entry]\n") + row.lines), row.disabled) << row.lines;
  }
}

TEST_F(AutostartFileTest, AnEntrySwitchedOffWithANumberIsKept) {
  for (const std::string disabled : {"[Desktop Entry]\nExec=/old --agent\nHidden=1\n",
                                     "[Desktop Entry]\nExec=/old --agent\nX-GNOME-Autostart-enabled=0\n"}) {
    WriteFile(entryPath(), disabled);
    auto status = autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, AutostartStatus::kDisabledByUser);
    EXPECT_EQ(ReadFile(entryPath()), disabled);
  }
}

// What stands at the entry's path is the user's: a FIFO is not waited on, a huge or binary file
// does not stop the registration, a folder is not replaced.
TEST_F(AutostartFileTest, HostileEntriesAreReadSafely) {
  fs::create_directories(fs::path(entryPath()).parent_path());
  ASSERT_EQ(::mkfifo(entryPath().c_str(), 0644), 0);
  auto status = autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, AutostartStatus::kEnabled);
  EXPECT_TRUE(fs::is_regular_file(entryPath()));

  // Huge: switched off within its first part, or not at all.
  WriteFile(entryPath(), "[Desktop Entry]\nHidden=true\n" + std::string(8 << 20, '#'));
  EXPECT_EQ(*autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"}), AutostartStatus::kDisabledByUser);
  WriteFile(entryPath(), std::string(8 << 20, '\n') + "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(*autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"}), AutostartStatus::kEnabled);
  // Binary, truncated, without groups.
  for (const std::string& text : {std::string("\0\xff\x01[Desktop", 9), std::string("[Desktop Entry]\nHidden=tr"),
                                 std::string("Hidden=true\n"), std::string("[Desktop Entry")}) {
    WriteFile(entryPath(), text);
    EXPECT_EQ(*autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"}), AutostartStatus::kEnabled);
  }
  fs::remove(entryPath());
  fs::create_directories(entryPath());
  EXPECT_FALSE(autostart_->registerEntry("/opt/fz/ferrodock-zidi", {"--agent"}).ok());
  EXPECT_TRUE(fs::is_directory(entryPath()));
}

TEST_F(AutostartFileTest, AControlCharacterWritesNothing) {
  auto status = autostart_->registerEntry("/opt/fz\n[Desktop Entry]\nExec=/bin/evil", {"--agent"});
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(entryPath()));
}

// ---- the launcher ----

TEST(LauncherTest, RelaunchAndUIHostAreArgumentVectorsThroughTheRunner) {
  auto runner = std::make_shared<process::testing::FakeRunner>();
  auto launcher = MakeLauncher(runner, "/opt/a b/ferrodock-zidi");
  ASSERT_TRUE(launcher->relaunchLater(std::chrono::milliseconds(2000), {"--restart"}).ok());
  ASSERT_TRUE(launcher->startBeside("fduiservice").ok());
  EXPECT_FALSE(launcher->startBeside("../fduiservice").ok());
  EXPECT_FALSE(launcher->startBeside("..").ok());
  EXPECT_FALSE(launcher->relaunchLater(std::chrono::milliseconds(-1), {}).ok());
  const std::vector<std::vector<std::string>> want = {
      {"/opt/a b/ferrodock-zidi", kDelayedExecFlag, "2000", "/opt/a b/ferrodock-zidi", "--restart"},
      {"/opt/a b/fduiservice"},
  };
  EXPECT_EQ(runner->Launches(), want);
}

TEST(LauncherTest, OwnExecutableIsTheResolvedProgram) {
  auto own = OwnExecutable();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, fs::canonical("/proc/self/exe").string());
}

// The program's delayed start waits, then replaces itself with the program and its arguments.
TEST(LauncherTest, DelayedStartWaitsThenExecsTheProgram) {
  TempDir dir("delayed-exec");
  const std::string program = dir.path() + "/p q";
  const std::string record = dir.path() + "/argv";
  WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + "'\n");
  ::chmod(program.c_str(), 0755);
  const auto began = std::chrono::steady_clock::now();
  auto run = qyx::testing::RunProcess({ZIDI_PROGRAM, kDelayedExecFlag, "300", program, "--restart", "$(x)"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(record), program + "\n--restart\n$(x)\n");
}

TEST(LauncherTest, DelayedStartRefusesMalformedRequests) {
  const std::vector<std::vector<std::string>> cases = {
      {ZIDI_PROGRAM, kDelayedExecFlag},
      {ZIDI_PROGRAM, kDelayedExecFlag, "10"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "abc", "/bin/true"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "-5", "/bin/true"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "60001", "/bin/true"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "99999999999999999999", "/bin/true"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "", "/bin/true"},
      {ZIDI_PROGRAM, kDelayedExecFlag, "10", "true"},
  };
  for (const auto& argv : cases) {
    auto run = qyx::testing::RunProcess(argv, std::nullopt, false, std::chrono::seconds(20));
    EXPECT_EQ(run.exit_code, 2) << argv.back();
  }
  auto missing = qyx::testing::RunProcess({ZIDI_PROGRAM, kDelayedExecFlag, "0", "/nonexistent/program"});
  EXPECT_EQ(missing.exit_code, 127);
}

// ---- the wake source ----

TEST(WakeSourceTest, OnlyTheEndOfASleepOfLogindCounts) {
  auto bus = notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->address());

  auto logindConnection = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
  logindConnection->requestName("org.freedesktop.login1");
  auto manager = sdbus::createObject(*logindConnection, "/org/freedesktop/login1");
  manager->registerSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b");
  manager->finishRegistration();
  // Someone else on the bus sends the same signal: not logind, not counted.
  auto otherConnection = sdbus::createSessionBusConnectionWithAddress((*bus)->address());
  auto other = sdbus::createObject(*otherConnection, "/org/freedesktop/login1");
  other->registerSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b");
  other->finishRegistration();

  std::atomic<int> wakes{0};
  {
    auto source = MakeLogindWakeSource();
    ASSERT_TRUE(source->start([&] { ++wakes; }).ok());
    // A wrong shape, a start of sleep and a stranger's end of sleep, then one real wake.
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(std::string("x"));
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(true);
    other->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    ASSERT_TRUE(qyx::testing::WaitFor([&] { return wakes.load() >= 1; }));
    // The second source start fails; the first keeps listening.
    EXPECT_FALSE(source->start([] {}).ok());
    manager->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    ASSERT_TRUE(qyx::testing::WaitFor([&] { return wakes.load() >= 2; }));
  }
  EXPECT_EQ(wakes.load(), 2);
}

TEST(WakeSourceTest, NoSystemBusIsAnErrorValue) {
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto source = MakeLogindWakeSource();
  EXPECT_FALSE(source->start([] {}).ok());
}

}  // namespace
}  // namespace platform::desktop
