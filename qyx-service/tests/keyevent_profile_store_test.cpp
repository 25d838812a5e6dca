/*
 * Checks ProfileStore against real files in a temporary folder: what loading, binding, resetting,
 * saving and unloading do to the data in memory, to the JSON file and to the gaming-mode
 * interceptor. Apart from the default file that a first load creates, changes stay in memory until
 * SaveProfileData, so tests compare Snapshot with the file text at chosen points. Log messages are
 * captured and matched as well. Two plain tests cover the helpers that turn a serial into a file
 * name and a JSON table into actions.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keyevent_fakes.h"
#include "log_capture.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "tests/support/fifo.h"

namespace qyx::keyevent {
namespace {

using qyx::testing::ReadFile;
using qyx::testing::WriteFile;

// The text is spelled out instead of being produced by the encoder, so a change in key order,
// indentation or spacing fails the comparison. JSON allows no comma after the last entry, hence
// the flag.
std::string EmptyProfile(int n, bool last) {
  return "  \"" + std::to_string(n) +
         "\": {\n"
         "    \"commonEvent\": {},\n"
         "    \"commonFnKeyEvent\": {},\n"
         "    \"specialKeyEvent\": {},\n"
         "    \"msKeyEvent\": {},\n"
         "    \"gamingMode\": {\n"
         "      \"cmdTab\": false,\n"
         "      \"cmdQ\": false\n"
         "    }\n"
         "  }" +
         (last ? "\n" : ",\n");
}

// This is what a first load writes: profiles 1 to 6, with no newline after the closing brace.
std::string DefaultFile() {
  std::string text = "{\n";
  for (int n = 1; n <= 6; ++n) text += EmptyProfile(n, n == 6);
  return text + "}";
}

// The other fields keep their defaults, and callers fill in what the type needs.
ActionFields Fields(const char* type) {
  ActionFields f;
  f.Type = type;
  return f;
}

// The logger is global to the process while the store and its folder belong to one test. SetUp
// therefore swaps in a capture and TearDown puts the normal logger back, or later tests would go
// on writing to this one.
class ProfileStoreTest : public ::testing::Test, protected testsupport::StoreFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    qyx::log::SetGlobalLevel(qyx::log::Level::Debug);
  }
  void TearDown() override { qyx::log::InitLogger(); }
  // Valid for serials that serve as their own file name; ProfileFileName hex-encodes the others.
  std::string File(const std::string& sn) { return folder.vesk() + "/" + sn + ".json"; }
  // Compares whole messages, so an expected text must be complete, with its serial and values.
  bool Logged(const std::string& message) {
    for (const auto& m : log_->Messages()) {
      if (m == message) return true;
    }
    return false;
  }
  std::shared_ptr<testsupport::CapturedLog> log_;
};

// A load that finds no file writes the defaults at once, and makes profile 6 current with the
// lever at 0.
TEST_F(ProfileStoreTest, LoadWithoutFileCreatesSixEmptyProfilesInTheExactForm) {
  store.LoadProfileData("SN1");
  EXPECT_EQ(ReadFile(File("SN1")), DefaultFile());
  struct stat st {};
  ASSERT_EQ(::stat(File("SN1").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = store.Snapshot("SN1");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->CurrentProfile, 6);
  EXPECT_EQ(data->CurrentLever, 0);
  EXPECT_EQ(data->Profiles.size(), 6u);
  EXPECT_TRUE(Logged("Device SN1 load profile data"));
  // Nothing but the file is left in the folder (no temporary file).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.vesk())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Profiles from the file are laid over six empty ones, so a number missing from the file still
// exists in memory. Report code 516 is 0x0204.
TEST_F(ProfileStoreTest, FileWithOnlyProfileTwoKeepsTheOthersEmpty) {
  WriteFile(File("SN1"), R"({"2": {"commonEvent": {"516": {"type": "ShowDesktopEvent"}},
                                  "gamingMode": {"cmdTab": true, "cmdQ": false}}})");
  store.LoadProfileData("SN1");
  auto data = store.Snapshot("SN1");
  ASSERT_TRUE(data);
  // The size is checked before the indexing below, which would add a missing profile and so hide
  // its absence.
  ASSERT_EQ(data->Profiles.size(), 6u);
  for (int n : {1, 3, 4, 5, 6}) {
    EXPECT_TRUE(data->Profiles[n].CommonKeyEvent.empty()) << n;
    EXPECT_EQ(data->Profiles[n].GamingMode, GamingMode{}) << n;
  }
  // Counted first, because indexing a missing code would insert a null action, and the next line
  // dereferences it.
  ASSERT_EQ(data->Profiles[2].CommonKeyEvent.count(516), 1u);
  EXPECT_EQ(data->Profiles[2].CommonKeyEvent[516]->Fields().Type, kShowDesktopEvent);
  EXPECT_TRUE(data->Profiles[2].GamingMode.CmdTab);
}

// An invalid file is treated differently from a missing one: memory gets the defaults, but the
// text on disk stays, so its content is not lost. The inputs are a cut-off object, a wrong
// top-level type, a profile key that is not a number, a profile that is not an object, and deep
// nesting.
TEST_F(ProfileStoreTest, InvalidFileLoadsDefaultsAndStaysOnDisk) {
  const std::string bad = "{\"1\": {\"commonEvent\": ";
  for (const std::string& text : {bad, std::string("[]"), std::string(R"({"one": {}})"),
                                  std::string(R"({"1": 5})"), std::string(200, '[')}) {
    WriteFile(File("SN1"), text);
    store.LoadProfileData("SN1");
    auto data = store.Snapshot("SN1");
    ASSERT_TRUE(data) << text;
    EXPECT_EQ(data->Profiles.size(), 6u) << text;
    EXPECT_EQ(ReadFile(File("SN1")), text);
  }
}

// A FIFO named like a profile file is unreadable, as a missing file is: the load goes on at once
// with the six empty profiles instead of waiting for a writer with the store's lock held.
TEST_F(ProfileStoreTest, FifoAsProfileFileLoadsDefaultsWithoutWaiting) {
  qyx::testing::Fifo fifo(File("SN1"));
  ASSERT_TRUE(fifo.ok());
  // The load runs under a time limit, because opening a FIFO for reading normally blocks until a
  // writer appears.
  EXPECT_TRUE(qyx::testing::ReturnsWithin(fifo, [&] { store.LoadProfileData("SN1"); }));
  auto data = store.Snapshot("SN1");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Profiles.size(), 6u);
  EXPECT_TRUE(Logged("Failed to read profile data config: read " + File("SN1") + ": not a regular file"));
  struct stat st {};
  ASSERT_EQ(::lstat(File("SN1").c_str(), &st), 0);
  // Asserted before ReadFile, which could block on a FIFO. The defaults have taken its place as a
  // regular file.
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "the FIFO is still there";
  EXPECT_EQ(ReadFile(File("SN1")), DefaultFile());
}

// The bindings go to profile 6, which is current after loading. The saved file is compared byte
// for byte, then loaded again and compared field by field, so both encoder and decoder are
// covered.
TEST_F(ProfileStoreTest, SaveAfterBindingRoundTrips) {
  store.LoadProfileData("SN1");
  ActionFields text = Fields(kPasteTextEvent);
  text.Text = "a<b>&c";
  ActionFields combo = Fields(kCombinationKeyEvent);
  combo.KeyCodes = {55, 12};
  ActionFields mic = Fields(kMuteMicrophoneEvent);
  mic.InputVolume = 70;
  ActionFields shortcut = Fields(kSystemShortcutEvent);
  shortcut.OSKeyCode = 12;
  // Although this is the Fn key, its binding belongs to commonEvent and not to commonFnKeyEvent.
  store.HandleKeyEventBinding("SN1", 0x0508, Make(text));    // Fn key: report code 0x0101 (257)
  store.HandleKeyEventBinding("SN1", 0x0006, Make(combo));   // 0x0640 (1600)
  store.HandleKeyEventBinding("SN1", 0x0002, Make(mic));     // 0x0204 (516)
  store.HandleKeyEventBinding("SN1", 0x0018, Make(shortcut));  // special 0x0001
  // The first flag is cmdQ and the second cmdTab, the reverse of their order in the file.
  store.SetGamingMode("SN1", 1, 0);
  store.SaveProfileData("SN1");
  // Report codes are sorted as text, so 1600 comes before 257 and 516. Angle brackets and the
  // ampersand are written as unicode escapes, and an action lists just the fields that its type
  // uses.
  const std::string text6 =
      "  \"6\": {\n"
      "    \"commonEvent\": {\n"
      "      \"1600\": {\n"
      "        \"type\": \"CombinationKeyEvent\",\n"
      "        \"keyCodes\": [\n"
      "          55,\n"
      "          12\n"
      "        ]\n"
      "      },\n"
      "      \"257\": {\n"
      "        \"type\": \"PasteTextEvent\",\n"
      "        \"text\": \"a\\u003cb\\u003e\\u0026c\"\n"
      "      },\n"
      "      \"516\": {\n"
      "        \"inputVolume\": 70,\n"
      "        \"type\": \"MuteMicrophoneEvent\"\n"
      "      }\n"
      "    },\n"
      "    \"commonFnKeyEvent\": {},\n"
      "    \"specialKeyEvent\": {\n"
      "      \"1\": {\n"
      "        \"type\": \"SystemShortcutEvent\",\n"
      "        \"osKeyCode\": 12\n"
      "      }\n"
      "    },\n"
      "    \"msKeyEvent\": {},\n"
      "    \"gamingMode\": {\n"
      "      \"cmdTab\": false,\n"
      "      \"cmdQ\": true\n"
      "    }\n"
      "  }\n";
  std::string expected = "{\n";
  // Profiles 1 to 5 must still be empty: a binding changes the current profile alone.
  for (int n = 1; n <= 5; ++n) expected += EmptyProfile(n, false);
  expected += text6 + "}";
  EXPECT_EQ(ReadFile(File("SN1")), expected);

  // Loading again replaces the data in memory with what the file holds, so the checks below see
  // decoded values and not the objects bound above.
  store.LoadProfileData("SN1");
  auto data = store.Snapshot("SN1");
  ASSERT_TRUE(data);
  auto& p = data->Profiles[6];
  EXPECT_EQ(p.CommonKeyEvent[257]->Fields(), text);
  EXPECT_EQ(p.CommonKeyEvent[1600]->Fields(), combo);
  mic.InputVolume = 0;  // the remembered volume is not read back
  EXPECT_EQ(p.CommonKeyEvent[516]->Fields(), mic);
  EXPECT_EQ(p.SpecialKeyEvent[1]->Fields(), shortcut);
  EXPECT_TRUE(p.GamingMode.CmdQ);
  std::string reloaded = expected;
  // 17 is the length of the replaced text: 13 for the quoted name, 2 for colon and space, 2 for
  // the digits of 70. Everything else must encode to the same text as before.
  reloaded.replace(reloaded.find("\"inputVolume\": 70"), 17, "\"inputVolume\": 0");
  EXPECT_EQ(EncodeProfiles(data->Profiles), reloaded);
}

// The interceptor has one pair of flags, while each device's current profile has its own. A flag
// is on as long as the current profile of at least one loaded device asks for it, and it is worked
// out again after a load, an unload, a profile change or a reset.
TEST_F(ProfileStoreTest, GamingModeOrsOverDevicesAndFollowsLoadAndUnload) {
  store.LoadProfileData("A");
  store.LoadProfileData("B");
  // 0 instead of the fake's initial -1 shows that loading refreshes the flags even when nothing is
  // to be disabled.
  EXPECT_EQ(interceptor.q, 0);
  store.SetGamingMode("A", 1, 1);
  EXPECT_EQ(interceptor.q, 1);
  EXPECT_EQ(interceptor.tab, 1);
  EXPECT_TRUE(Logged("SetGamingMode: Disable cmdQ \"true\", Disable cmdTab \"true\""));
  store.SetGamingMode("B", 0, 0);
  EXPECT_EQ(interceptor.q, 1);  // A still asks for it
  // Saved before the unload, so that the file holds the flags which the later load applies.
  store.SaveProfileData("A");
  store.UnLoadProfileData("A");
  // With A gone, the 0, 0 of B is what remains.
  EXPECT_EQ(interceptor.q, 0);
  EXPECT_EQ(interceptor.tab, 0);
  // Loading A again applies its saved gaming mode at once.
  store.LoadProfileData("A");
  EXPECT_EQ(interceptor.q, 1);
  // Another profile of A is not asking; only 1 sets a flag.
  store.SetCurrentProfile("A", 2);
  EXPECT_EQ(interceptor.q, 0);
  // 2 is not 1, so cmdQ stays off while cmdTab is set, this time in profile 2.
  store.SetGamingMode("A", 2, 1);
  EXPECT_EQ(interceptor.q, 0);
  EXPECT_EQ(interceptor.tab, 1);
  // Resetting profile 2 clears its cmdTab, and the interceptor follows without a separate refresh.
  store.ResetCurrentProfile("A");
  EXPECT_EQ(interceptor.tab, 0);
}

// Bindings and ResetCurrentProfile act on the current profile, here 2. ResetAllProfiles clears the
// bindings and also returns the current profile to 6 and the lever to 0.
TEST_F(ProfileStoreTest, ProfileOperationsAsTheHttpRequestsUseThem) {
  store.LoadProfileData("SN1");
  store.SetCurrentLever("SN1", 3);
  store.SetCurrentProfile("SN1", 2);
  auto data = store.Snapshot("SN1");
  EXPECT_EQ(data->CurrentLever, 3);
  EXPECT_EQ(data->CurrentProfile, 2);
  EXPECT_TRUE(Logged("Device SN1 set current lever from `0` to `3`"));
  EXPECT_TRUE(Logged("Device SN1 set current Profile from `6` to `2`"));
  store.HandleKeyEventBinding("SN1", 0x0002, Make(Fields(kStealthEvent)));
  store.ResetCurrentProfile("SN1");
  EXPECT_TRUE(store.Snapshot("SN1")->Profiles[2].CommonKeyEvent.empty());
  // Bound again so that the reset of all profiles has something in profile 2 to clear.
  store.HandleKeyEventBinding("SN1", 0x0002, Make(Fields(kStealthEvent)));
  store.ResetAllProfiles("SN1");
  data = store.Snapshot("SN1");
  EXPECT_EQ(data->CurrentProfile, 6);
  EXPECT_EQ(data->CurrentLever, 0);
  EXPECT_TRUE(data->Profiles[2].CommonKeyEvent.empty());
  // Bindings reach the file only at the next save.
  store.HandleKeyEventBinding("SN1", 0x0002, Make(Fields(kStealthEvent)));
  EXPECT_EQ(ReadFile(File("SN1")), DefaultFile());
  store.SaveProfileData("SN1");
  EXPECT_NE(ReadFile(File("SN1")), DefaultFile());
  // A profile number with no profile: lookups find nothing, gaming mode creates it.
  store.SetCurrentProfile("SN1", 9);
  // Arguments 2 and 4 are payload byte and value, report code 0x0204. That key is bound in profile
  // 6, so null also shows that a lookup does not fall back to another profile.
  EXPECT_EQ(store.getCommonKeyEvent("SN1", 2, 4), nullptr);
  store.SetGamingMode("SN1", 1, 0);
  EXPECT_TRUE(store.Snapshot("SN1")->Profiles.count(9));
}

// A serial that is not loaded has kNoLever and is not in custom lever mode, and saving it creates
// no file.
TEST_F(ProfileStoreTest, UnknownSerials) {
  EXPECT_EQ(store.getCurrentLever("NOPE"), kNoLever);
  EXPECT_TRUE(Logged("Device NOPE get current lever failed, not exist"));
  EXPECT_FALSE(store.isCustomLeverMode("NOPE", 6787));
  store.SetCurrentLever("NOPE", 1);
  EXPECT_TRUE(Logged("Device NOPE set current Profile failed, not exist"));
  store.SetCurrentProfile("NOPE", 1);
  store.SaveProfileData("NOPE");
  EXPECT_FALSE(std::filesystem::exists(File("NOPE")));
  // Reset all makes profile data even for a serial that was never loaded.
  store.ResetAllProfiles("NOPE");
  EXPECT_TRUE(store.Snapshot("NOPE"));
}

// The maker folder also holds config.json, which the serial config would name if it were used as
// it stands. Its file name is hex-encoded instead, from c = 63 to g = 67.
TEST_F(ProfileStoreTest, SerialNamedLikeTheConfigFileNeverTouchesIt) {
  std::filesystem::create_directories(folder.vesk());
  const std::string config = folder.vesk() + "/config.json";
  const std::string settings = "{\n  \"port\": 1450\n}";
  WriteFile(config, settings);
  store.LoadProfileData("config");
  store.HandleKeyEventBinding("config", 0x0002, Make(Fields(kStealthEvent)));
  store.SaveProfileData("config");
  store.ResetAllProfiles("config");
  // The reset dropped the binding saved before, so this second save leaves the default text that
  // is checked below.
  store.SaveProfileData("config");
  EXPECT_EQ(ReadFile(config), settings);
  EXPECT_EQ(ReadFile(folder.vesk() + "/636f6e666967.json"), DefaultFile());
}

// A serial has a profile when it is loaded or when a regular file exists under its name; a folder
// of that name does not count. Asking must not create a file.
TEST_F(ProfileStoreTest, HasProfileOnlyForLoadedSerialsAndSerialsWithAFile) {
  store.LoadProfileData("LOADED");
  std::filesystem::remove(File("LOADED"));  // loaded in this life: its file does not matter
  WriteFile(File("SAVED"), DefaultFile());  // a device of an earlier life
  std::filesystem::create_directories(File("FOLDER"));
  const struct {
    const char* serial;
    bool has;
  } cases[] = {{"LOADED", true}, {"SAVED", true}, {"NEVER", false}, {"FOLDER", false}, {"", false},
               {"config", false}};
  // Written so that config is refused because the serial maps to its hex name, and not because
  // config.json is absent.
  WriteFile(folder.vesk() + "/config.json", "{}");
  for (const auto& c : cases) EXPECT_EQ(store.HasProfile(c.serial), c.has) << c.serial;
  // Once the serial is gone from memory its file decides, and that was removed above.
  store.UnLoadProfileData("LOADED");
  EXPECT_FALSE(store.HasProfile("LOADED"));
  EXPECT_FALSE(std::filesystem::exists(File("NEVER")));
}

// Comparing with a checks for the same action object, not for an equal one. Mouse, keyboard and Fn
// bindings have separate tables, so one key code can be bound as a mouse key and as a keyboard key
// at once.
TEST_F(ProfileStoreTest, BindingsGoToTheirTables) {
  store.LoadProfileData("SN1");
  auto a = Make(Fields(kShowDesktopEvent));
  store.HandleKeyEventBinding("SN1", 0x0010, a);  // not a keyboard key
  EXPECT_TRUE(Logged("HandleKeyEventBinding: sourceKey 16(0x0010) not found, keyCode 0000, event &{{ShowDesktopEvent}}"));
  store.HandleMouseKeyEventBinding("SN1", 0x0010, a);
  // Arguments 0 and 1 are byte index and value, together report code 0x0001.
  EXPECT_EQ(store.getMSCommonKeyEvent("SN1", 0, 1), a);
  EXPECT_TRUE(Logged("HandleMouseEventBinding msCommonKey: sourceKey 16(0x0010), keyCode 0001, event &{{ShowDesktopEvent}}"));
  store.HandleKeyEventBinding("SN1", 0x0033, a);  // Fn layer of 0x0001
  // The Fn lookup takes the whole report code instead of index and value.
  EXPECT_EQ(store.getCommonFnKeyEvent("SN1", 0x0103), a);
  // 0x0317 is a mouse and a keyboard key: removal takes the mouse binding, the keyboard one stays.
  store.HandleKeyEventBinding("SN1", 0x0317, a);   // keyboard 0x0040
  store.HandleMouseKeyEventBinding("SN1", 0x0317, a);  // mouse 0x0104
  store.RemoveKeyEventBinding("SN1", 0x0317);
  // Mouse code 0x0104 is byte 1 with value 4; keyboard code 0x0040 on the next line is byte 0 with
  // value 0x40.
  EXPECT_EQ(store.getMSCommonKeyEvent("SN1", 1, 4), nullptr);
  EXPECT_EQ(store.getCommonKeyEvent("SN1", 0, 0x40), a);
  store.RemoveKeyEventBinding("SN1", 0x7777);
  EXPECT_TRUE(Logged("RemoveKeyEventBinding: sourceKey 30583(0x7777) not found"));
}

// A save cut off by a crash (kill -9) leaves its temporary file behind; the store's first use
// in a later run removes such files of dead writers, and nothing else of the folder.
TEST_F(ProfileStoreTest, FirstUseRemovesTemporaryFilesOfDeadSaves) {
  namespace fs = std::filesystem;
  const std::string dir = folder.vesk();
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".profile.AbC123", true},    // a dead save's
      {".profile.zzzzzz", true},    // another
      {".profile.Live00", false},   // a live writer's: locked (below)
      {".profile.short", false},    // not a temporary name of ours
      {".profile.AbC1234", false},  // one character too many
      {".profile.ab-123", false},   // not a character mkstemp picks
      {"x.profile.abcdef", false},
      {"SN2.json", false},
      {"config.json.Ab1234", false},
  };
  for (const Case& c : cases) WriteFile(dir + "/" + c.name, "{}");
  fs::create_directory(dir + "/.profile.Dir000");                    // a folder: not a file of ours
  fs::create_symlink(dir + "/SN2.json", dir + "/.profile.Lnk000");   // a link: never followed nor removed
  // A flock lock belongs to the open file description, so this one conflicts with a lock tried
  // through another open, even in the same process. It has to be held before the load below, which
  // is the store's first use.
  const int live = ::open((dir + "/.profile.Live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  store.LoadProfileData("SN1");

  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir + "/.profile.Dir000"));
  EXPECT_TRUE(fs::is_symlink(dir + "/.profile.Lnk000"));
  EXPECT_EQ(ReadFile(File("SN1")), DefaultFile());
  // Later saves leave no temporary file either.
  store.SaveProfileData("SN1");
  std::set<std::string> temps;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    if (name.rfind(".profile.", 0) == 0) temps.insert(name);
  }
  // The two files of dead saves are missing, and the save just made has added no name.
  EXPECT_EQ(temps, (std::set<std::string>{".profile.AbC1234", ".profile.Dir000", ".profile.Live00",
                                          ".profile.Lnk000", ".profile.ab-123", ".profile.short"}));
  ::close(live);
}

// A serial of up to 64 letters, digits, dots, underscores and dashes is used as it is. Others are
// written as two hex digits per byte, so a slash or a NUL cannot reach the path. The names . and
// .. and config are hex-encoded too, although their characters are plain. An empty serial has no
// file name.
TEST(ProfileFileNameTest, OnlySafeNamesAndNeverAPath) {
  const struct {
    std::string serial;
    std::optional<std::string> name;
  } cases[] = {
      {"ABC123def456", "ABC123def456.json"},
      {"R00000006787", "R00000006787.json"},
      {"a.b_c-d", "a.b_c-d.json"},
      {".", "2e.json"},
      {"..", "2e2e.json"},
      {"../x", "2e2e2f78.json"},
      {"a/b", "612f62.json"},
      {std::string("a\0b", 3), "610062.json"},
      {"S N", "53204e.json"},
      {"", std::nullopt},
      {std::string(64, 'A'), std::string(64, 'A') + ".json"},
      {std::string(126, '/'), std::nullopt},
      // Never one of the maker folder's own files; every other name stays as it was.
      {"config", "636f6e666967.json"},
      {"Config", "Config.json"},
      {"config.json", "config.json.json"},
      {"config.json.lock", "config.json.lock.json"},
      {"vesk.service", "vesk.service.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileFileName(c.serial), c.name) << c.serial;
  // Past 64 bytes a plain serial is hex-encoded too.
  auto long_name = ProfileFileName(std::string(65, 'A'));
  ASSERT_TRUE(long_name);
  std::string hex;
  // A is 0x41, so 65 of them give 130 hex digits.
  for (int i = 0; i < 65; ++i) hex += "41";
  EXPECT_EQ(*long_name, hex + ".json");
  // 125 bytes give 250 hex digits, and .json adds 5, which makes exactly 255. One byte more would
  // need 257, past the usual limit for a file name, so there is no name at all.
  EXPECT_EQ(ProfileFileName(std::string(125, ' '))->size(), 255u);
  EXPECT_FALSE(ProfileFileName(std::string(126, ' ')));
}

// 300 bytes would need 600 hex digits, so there is no file name, and load, reset and save work on
// memory alone.
TEST_F(ProfileStoreTest, SerialThatCannotNameAFileIsHeldInMemoryOnly) {
  const std::string sn(300, 'x');
  store.LoadProfileData(sn);
  ASSERT_TRUE(store.Snapshot(sn));
  store.ResetAllProfiles(sn);
  store.SaveProfileData(sn);
  EXPECT_TRUE(Logged("Failed to write profile data config: no profile file for this serial number") ||
              Logged("Failed to read profile data config: no profile file for this serial number"));
  // Not even the folder is made, since nothing was written to it.
  EXPECT_FALSE(std::filesystem::exists(folder.vesk()));
  // A serial with a slash gets a hex name inside the folder, never a path.
  store.LoadProfileData("../../evil");
  EXPECT_TRUE(std::filesystem::exists(folder.vesk() + "/2e2e2f2e2e2f6576696c.json"));
}

// A bad entry is dropped without harming its neighbours. 2 has an unknown type, 3 lacks its key
// code, 4 has one above 65535, 5 and 6 have no type text, 8 contains a key code that is not a
// number, and 12 is not an object. 10 is kept because unknown fields are ignored.
TEST(ActionTableTest, ReadsKnownTypesAndSkipsTheRest) {
  auto runs = std::make_shared<testsupport::ActionRuns>();
  auto table = unmarshalEventType(nlohmann::json::parse(R"({
      "1": {"type": "ShowDesktopEvent"},
      "2": {"type": "ShowDesktopShortcutEvent"},
      "3": {"type": "SystemShortcutEvent"},
      "4": {"type": "SystemShortcutEvent", "osKeyCode": 70000},
      "5": {"type": 5},
      "6": {"other": 1},
      "7": {"type": "OpenWebsiteEvent", "url": "https%3A%2F%2Fx+y"},
      "8": {"type": "CombinationKeyEvent", "keyCodes": [1, "x"]},
      "9": {"type": "LaunchProgramEvent", "programPath": "/usr/bin/true"},
      "10": {"type": "StealthEvent", "junk": [[[]]]},
      "11": {"type": "MuteMicrophoneEvent", "inputVolume": 70},
      "12": null})"),
                                 testsupport::RecordingFactory(runs));
  std::vector<uint16_t> codes;
  for (const auto& [code, action] : table) codes.push_back(code);
  // The codes come out in numeric order, unlike the text order of the saved file.
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 7, 9, 10, 11}));
  // The URL stays percent-encoded, exactly as the file has it.
  EXPECT_EQ(table[7]->Fields().URL, "https%3A%2F%2Fx+y");
  // The 70 in the input is not restored; the round trip through a file follows the same rule.
  EXPECT_EQ(table[11]->Fields().InputVolume, 0);
  // A table that is not an object of report codes reads as empty.
  for (const char* bad : {R"([1])", R"({"x": {"type": "StealthEvent"}})", R"({"70000": {"type": "StealthEvent"}})",
                          R"({"1": 3})", R"("text")"}) {
    // 70000 does not fit a 16-bit report code. Cut down to 16 bits it would become 4464 and bind a
    // different code.
    EXPECT_TRUE(unmarshalEventType(nlohmann::json::parse(bad), testsupport::RecordingFactory(runs)).empty()) << bad;
  }
}

}  // namespace
}  // namespace qyx::keyevent
