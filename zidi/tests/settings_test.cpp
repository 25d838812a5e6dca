// The application's defaults in QSettings: where they live, what another process (or a relaunch)
// reads back, and the hardware monitor's keys through its Store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zidi/SettingsDefaults.h"
#include "tests/support/temp_home.h"

namespace zidi {
namespace {

using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

TEST(SettingsPathTest, FollowsXdgConfigHomeThenHome) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/c");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(*SettingsPath("com.vesk.fdgearmac"), "/c/vesk/com.vesk.fdgearmac.conf");
  }
  for (const char* config : {"", "relative/dir"}) {
    ScopedEnv c("XDG_CONFIG_HOME", std::string(config));
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(*SettingsPath("com.vesk.fdgearmac"), "/h/.config/vesk/com.vesk.fdgearmac.conf");
  }
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::string("rel"));
  EXPECT_FALSE(SettingsPath("com.vesk.fdgearmac").ok());
}

TEST(SettingsDefaultsTest, ChangesAreOnDiskAtOnceAndReadBackTyped) {
  TempDir dir("settings");
  const std::string path = dir.path() + "/vesk/com.vesk.fdgearmac.conf";
  {
    SettingsDefaults defaults(path);
    Store store(defaults);
    store.setBool("kEulaAgree", true);
    store.setBool("requestIOHIDAccess-id-1", true);
    store.setInt("count", -42);
    store.setString("text", "a b");
    store.setData("bytes", {0, 1, 255});
    // On disk before anything is destroyed: a relaunched process reads it.
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("kEulaAgree=true"), std::string::npos) << text;
    EXPECT_NE(text.find("requestIOHIDAccess-id-1=true"), std::string::npos) << text;
  }
  SettingsDefaults again(path);
  Store store(again);
  EXPECT_TRUE(store.boolValue("kEulaAgree", false));
  EXPECT_TRUE(store.boolValue("requestIOHIDAccess-id-1", false));
  EXPECT_FALSE(store.boolValue("requestIOHIDAccess-id-0", false));
  EXPECT_EQ(store.intValue("count", 0), -42);
  EXPECT_EQ(store.stringValue("text", ""), "a b");
  EXPECT_EQ(store.dataValue("bytes"), (std::vector<std::uint8_t>{0, 1, 255}));
  store.remove("text");
  EXPECT_FALSE(store.exists("text"));
}

// A value set again unchanged leaves the file alone (app.agreeeula comes with every
// app.checkeula): the file is replaced on a write, so its inode tells.
TEST(SettingsDefaultsTest, AValueSetAgainUnchangedWritesNothing) {
  TempDir dir("settings");
  const std::string path = dir.path() + "/vesk/com.vesk.fdgearmac.conf";
  const auto inode = [&path] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  {
    SettingsDefaults defaults(path);
    Store store(defaults);
    store.setBool("kEulaAgree", true);
    store.setInt("count", 7);
    store.setString("text", "a");
    store.setData("bytes", {1, 2});
    const auto written = inode();
    ASSERT_NE(written, ino_t{0});
    for (int i = 0; i < 100; ++i) {
      store.setBool("kEulaAgree", true);
      store.setInt("count", 7);
      store.setString("text", "a");
      store.setData("bytes", {1, 2});
    }
    EXPECT_EQ(inode(), written);
    store.setBool("kEulaAgree", false);
    EXPECT_NE(inode(), written);
  }
  // Read back from the file (texts there), the same values still write nothing; others do.
  SettingsDefaults again(path);
  Store store(again);
  const auto read = inode();
  store.setBool("kEulaAgree", false);
  store.setInt("count", 7);
  store.setString("text", "a");
  store.setData("bytes", {1, 2});
  EXPECT_EQ(inode(), read);
  store.setString("bytes", "\x01\x02");  // the same bytes as text are another value
  EXPECT_NE(inode(), read);
  EXPECT_EQ(store.stringValue("bytes", ""), "\x01\x02");
}

// A key the user (or an installer) wrote by hand takes effect: the monitor's hyper-threading
// switch is one.
TEST(SettingsDefaultsTest, HandWrittenKeysReachTheStore) {
  TempDir dir("settings");
  const std::string path = dir.path() + "/com.vesk.fdgearmac.conf";
  WriteFile(path, "[General]\nCPU_hyperhreading=true\nkEulaAgree=false\n");
  SettingsDefaults defaults(path);
  Store store(defaults);
  EXPECT_TRUE(store.boolValue("CPU_hyperhreading", false));
  EXPECT_FALSE(store.boolValue("kEulaAgree", true));
}

// A change the settings file does not take is kept for this run and reported once with QSettings'
// status; once the file can be written again, changes reach it and nothing is reported. The
// folder's place taken by a file stands in for an immutable file (it holds for root too).
TEST(SettingsDefaultsTest, AChangeTheFileDoesNotTakeIsReported) {
  TempDir dir("settings");
  WriteFile(dir.path() + "/vesk", "");
  const std::string path = dir.path() + "/vesk/com.vesk.fdgearmac.conf";
  std::vector<std::string> reports;
  SettingsDefaults defaults(path, [&reports](const std::string& line) { reports.push_back(line); });
  Store store(defaults);
  store.setBool("kEulaAgree", true);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Cannot write the settings file " + path +
                            " (access error): kEulaAgree is kept for this run only");
  EXPECT_TRUE(store.boolValue("kEulaAgree", false));
  store.setBool("kEulaAgree", true);  // unchanged: nothing written, nothing reported again
  store.setInt("count", 7);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back(), "Cannot write the settings file " + path + " (access error): count is kept for this run only");

  std::filesystem::remove(dir.path() + "/vesk");
  store.setBool("requestIOHIDAccess-id-1", true);
  EXPECT_EQ(reports.size(), 2u);
  const std::string written = ReadFile(path);
  EXPECT_NE(written.find("requestIOHIDAccess-id-1=true"), std::string::npos) << written;
  EXPECT_NE(written.find("kEulaAgree=true"), std::string::npos) << written;
}

}  // namespace
}  // namespace zidi
