// `cmake --install` of this build tree into a temporary prefix: the programs, libraries, icons,
// udev rule and the two desktop entries land where a desktop finds them, the entries validate,
// and a desktop's launcher (GLib's, through `gio launch`) starts the installed program from them,
// whatever characters the prefix holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/notify/testing/private_bus.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using qyx::testing::ReadFile;
using qyx::testing::RunProcess;

const std::vector<std::string> kEntries = {"com.vesk.fdgearmac.desktop", "com.vesk.fdgearmac.ui.desktop"};

qyx::testing::ProcessResult Install(const std::string& prefix) {
  return RunProcess({CMAKE_COMMAND, "--install", QYX_BUILD_DIR, "--prefix", prefix}, std::nullopt, true,
                    std::chrono::seconds(120));
}

// The keys of the [Desktop Entry] group, values as written.
std::map<std::string, std::string> EntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

bool IsExecutableFile(const std::string& path) {
  return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
}

// Prefixes a user may install into: plain, and one with every character the Exec key quotes
// (GLib's launcher cannot load an entry whose path holds '%': its check for the program reads
// the quoted path before field codes are expanded, so '%' is only validated, not launched).
struct PrefixCase {
  std::string name;
  std::string folder;
};
const std::vector<PrefixCase> kLaunchablePrefixes = {
    {"Plain", "prefix"},
    {"ShellCharacters", "pre fix $HOME 'q' \"d\" `b` ; & | < > * ? # ( ) ~"},
};
const PrefixCase kPercentPrefix{"Percent", "pre%fix %U %%"};
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class InstallTest : public ::testing::TestWithParam<PrefixCase> {};
class LaunchTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(InstallTest, InstallsWhereADesktopFindsItAndTheEntriesValidate) {
  qyx::testing::TempDir dir("install-test");
  const std::string prefix = dir.path() + "/" + GetParam().folder;
  const auto installed = Install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out;

  for (const char* program : {QYX_INSTALLED_PROGRAMS}) {
    EXPECT_TRUE(IsExecutableFile(prefix + "/bin/" + program)) << program;
  }
  for (const char* library : {"libvesk_keyboard_sdk.so", "libvesk_mouse_sdk.so", "fd_node_addon.node"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" QYX_INSTALL_LIBDIR "/" + library)) << library;
  }
  // The udev rule is the one the tree ships, byte for byte.
  const std::string rule = ReadFile(prefix + "/lib/udev/rules.d/70-vesk.rules");
  EXPECT_FALSE(rule.empty());
  EXPECT_EQ(rule, ReadFile(QYX_SOURCE_DIR "/data/udev/70-vesk.rules"));

  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry);
    const std::string path = prefix + "/share/applications/" + entry;
    const auto validated = RunProcess({"desktop-file-validate", path}, std::nullopt, true);
    EXPECT_EQ(validated.exit_code, 0) << validated.out;
    EXPECT_EQ(validated.out, "");  // no warnings or hints either

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto keys = EntryKeys(ReadFile(path));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Categories"], "Settings;HardwareSettings;");
    EXPECT_FALSE(keys["StartupWMClass"].empty());
    // The icon is the entry's name, found in the hicolor theme at every size a panel asks for.
    const std::string icon = keys["Icon"];
    EXPECT_EQ(icon + ".desktop", entry);
    for (const char* size : {"48x48", "128x128", "256x256"}) {
      EXPECT_TRUE(fs::is_regular_file(prefix + "/share/icons/hicolor/" + size + "/apps/" + icon + ".png")) << size;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/icons/hicolor/scalable/apps/" + icon + ".svg"));
    // TryExec names the installed program, so a desktop hides the entry while it is missing.
    const std::string program = entry == kEntries[0] ? "ferrodock-zidi" : "fduiservice";
    EXPECT_EQ(keys["TryExec"], prefix + "/bin/" + program);
  }
}

// GLib's launcher parses each entry's Exec and starts the program at the installed path: a
// recorder in the program's place writes the path it was started as.
TEST_P(LaunchTest, TheLauncherStartsTheInstalledProgramFromEachEntry) {
  qyx::testing::TempHome home("install-launch");
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string prefix = home.path() + "/" + GetParam().folder;
  const auto installed = Install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out;

  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry);
    const std::string program = prefix + "/bin/" + (entry == kEntries[0] ? "ferrodock-zidi" : "fduiservice");
    const std::string record = home.path() + "/launched";
    fs::remove(record);
    // A recorder in the installed program's place (the real one's start is tested on its own).
    fs::remove(program);
    qyx::testing::WriteFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$QYX_LAUNCH_RECORD.tmp\"\n"
                                     "mv \"$QYX_LAUNCH_RECORD.tmp\" \"$QYX_LAUNCH_RECORD\"\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    auto env = qyx::testing::EnvironmentWith(
        {"XDG_DATA_DIRS=" + prefix + "/share:/usr/local/share:/usr/share", "QYX_LAUNCH_RECORD=" + record,
         "DISPLAY=", "WAYLAND_DISPLAY="});
    const auto launched = RunProcess({"gio", "launch", prefix + "/share/applications/" + entry}, env, true);
    EXPECT_EQ(launched.exit_code, 0) << launched.out;
    ASSERT_TRUE(qyx::testing::WaitFor([&] { return fs::exists(record); })) << "the program was not started";
    EXPECT_EQ(ReadFile(record), program);
  }
}

const auto kCaseName = [](const auto& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTest,
                         ::testing::Values(kLaunchablePrefixes[0], kLaunchablePrefixes[1], kPercentPrefix), kCaseName);
INSTANTIATE_TEST_SUITE_P(Prefixes, LaunchTest, ::testing::ValuesIn(kLaunchablePrefixes), kCaseName);

#ifdef QYX_HAVE_TRAY_APPLICATION
// The processes of process group `group` running `program`.
std::vector<pid_t> ProcessesRunning(pid_t group, const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    // The group is the fifth field of stat, after the command in parentheses.
    const std::string stat = ReadFile(entry.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// The desktop's launcher starts the installed tray application from the gear entry, on the
// display it was given, and the application stays up.
TEST(InstalledTrayApplicationTest, TheGearEntryStartsIt) {
  qyx::testing::TempHome home("install-zidi");
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto xvfb = qyx::testing::Xvfb::Start();
  ASSERT_TRUE(xvfb) << "Xvfb (package xvfb) must be installed";
  const std::string prefix = home.path() + "/pre fix";
  const auto installed = Install(prefix);
  ASSERT_EQ(installed.exit_code, 0) << installed.out;
  // Only the tray application: the UI host it opens is not this test's.
  fs::remove(prefix + "/bin/fduiservice");

  const std::string runtime = home.path() + "/runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  auto env = qyx::testing::EnvironmentWith({"XDG_DATA_DIRS=" + prefix + "/share:/usr/local/share:/usr/share",
                                            xvfb->DisplayEnv(), "XDG_RUNTIME_DIR=" + runtime,
                                            "XDG_CACHE_HOME=" + home.path() + "/cache"});
  std::erase_if(env, [](const std::string& var) { return var.rfind("WAYLAND_DISPLAY=", 0) == 0; });
  // The launched program stays in the launcher's process group, which ends with this object.
  const std::string log = home.path() + "/launch.log";
  auto gio = qyx::testing::Process::Start({"gio", "launch", prefix + "/share/applications/com.vesk.fdgearmac.desktop"},
                                          {env, qyx::testing::Output::kAppendToFile, {}, log});
  ASSERT_TRUE(gio);
  const pid_t group = gio->pid();
  EXPECT_EQ(gio->Wait(std::chrono::seconds(20)), 0) << ReadFile(log);
  const fs::path program = prefix + "/bin/ferrodock-zidi";
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return !ProcessesRunning(group, program).empty(); }))
      << "no " << program << " started; launcher log:\n" << ReadFile(log);
  // Up and running: it has said so in its log, and it is still there.
  EXPECT_TRUE(qyx::testing::WaitFor(
      [&] { return ReadFile(log).find("=== App Did Finish Launchinh ===") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_EQ(ProcessesRunning(group, program).size(), 1u) << ReadFile(log);
}
#endif

// A prefix no desktop entry can name (a control character in it) stops the installation with
// the reason instead of writing an entry that launches something else.
TEST(InstallRefusalTest, APrefixWithAControlCharacterIsRefused) {
  qyx::testing::TempDir dir("install-refused");
  for (const std::string& folder : {std::string("line\nbreak"), std::string("tab\there"), std::string("del\x7f")}) {
    SCOPED_TRACE(folder);
    const std::string prefix = dir.path() + "/" + folder;
    const auto installed = Install(prefix);
    EXPECT_NE(installed.exit_code, 0);
    EXPECT_NE(installed.out.find("control character"), std::string::npos) << installed.out;
    for (const auto& entry : kEntries) EXPECT_FALSE(fs::exists(prefix + "/share/applications/" + entry));
  }
}

}  // namespace
