// Bound actions as they run on the desktop: keys through a recording input backend, the
// microphone through a fake pactl, web sites through a fake xdg-open and programs through fake
// executables and a fake gio, all found on PATH; the exact helper requests through a fake runner.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "keyevent_fakes.h"
#include "log_capture.h"
#include "platform/input/testing/recording_input.h"
#include "platform/process/testing/fake_runner.h"
#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace qyx::keyevent {
namespace {

using platform::input::testing::RecordingInput;
using platform::process::OnTimeout;
using platform::process::RunOutput;
using platform::process::RunRequest;
using platform::process::testing::FakeRunner;
using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// Writes a shell script and marks it executable, so that it can be started by name through PATH.
// Writing to the same path again replaces the script, which lets a test change a helper's
// behaviour halfway through.
void WriteProgram(const std::string& path, const std::string& script) {
  WriteFile(path, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
}

// Sets the type and leaves the other fields at their defaults; tests fill in what their action
// needs.
ActionFields Fields(const char* type) {
  ActionFields f;
  f.Type = type;
  return f;
}

class DesktopActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    // At Debug level the messages the tests look for are not filtered out by their severity.
    qyx::log::SetGlobalLevel(qyx::log::Level::Debug);
    // Fake helpers: each records its arguments, one line per run, in <bin>/<name>.calls.
    WriteProgram(bin() + "/pactl",
                 "d=$(dirname \"$0\"); echo \"$*\" >> \"$d/pactl.calls\"\n"
                 "case \"$1\" in\n"
                 "get-source-volume) v=$(cat \"$d/volume\"); "
                 "printf 'Volume: front-left: 45875 /  %s%% / -9.29 dB,   front-right: 45875 /  %s%% / -9.29 dB\\n"
                 "        balance 0.00\\n' \"$v\" \"$v\";;\n"
                 "set-source-volume) v=\"$3\"; echo \"${v%\\%}\" > \"$d/volume\";;\n"
                 "esac\n");
    // Here each argument gets its own line, so a space inside an address cannot be mistaken for a
    // break between two arguments.
    WriteProgram(bin() + "/xdg-open", "d=$(dirname \"$0\"); printf '%s\\n' \"$@\" >> \"$d/xdg-open.calls\"\n");
    WriteProgram(bin() + "/gio", "d=$(dirname \"$0\"); printf '%s\\n' \"$@\" >> \"$d/gio.calls\"\n");
  }
  // Moves the global logger off this test's capture, which would otherwise keep receiving the
  // lines of later tests.
  void TearDown() override { qyx::log::InitLogger(); }

  std::string bin() const { return dir_.path(); }
  // No runner is passed, so helpers run as real processes and reach the scripts in bin().
  Action Make(ActionFields fields) { return DesktopActionFactory(input_)(std::move(fields)); }
  // Looks for the complete message; a text that merely begins the same does not count.
  bool Logged(const std::string& message) {
    for (const auto& m : log_->Messages()) {
      if (m == message) return true;
    }
    return false;
  }
  // The fake pactl keeps its state in this file: get-source-volume prints the number, and
  // set-source-volume strips the percent sign and stores it.
  void SetVolume(int v) { WriteFile(bin() + "/volume", std::to_string(v) + "\n"); }
  int Volume() { return std::stoi(ReadFile(bin() + "/volume")); }

  // Must stay above path_, whose initializer uses this folder: members are constructed in the
  // order of declaration.
  TempDir dir_{"desktop-actions"};
  // The fakes come first and hide real helpers of the same name. The system folders stay behind
  // them, because the scripts themselves need cat, dirname and sleep.
  ScopedEnv path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
  std::shared_ptr<testsupport::CapturedLog> log_;
};

TEST_F(DesktopActionsTest, KeyActionsPostThroughTheInputBackend) {
  ActionFields shortcut = Fields(kSystemShortcutEvent);
  shortcut.OSKeyCode = 12;
  ActionFields text = Fields(kPasteTextEvent);
  // The UTF-8 bytes of "été", to show that text beyond ASCII reaches the backend unchanged.
  text.Text = "\xC3\xA9t\xC3\xA9";
  ActionFields combo = Fields(kCombinationKeyEvent);
  combo.KeyCodes = {55, 56, 1};
  for (const auto& fields : {Fields(kShowDesktopEvent), Fields(kStealthEvent), shortcut, text, combo,
                             Fields(kCombinationKeyEvent) /* empty: nothing */}) {
    Make(fields)->Do();
  }
  // Six actions give five calls, as the empty combination posts nothing. Stealth shows up here as
  // a second ShowDesktop; its mute request goes to the fake pactl, not to the input backend.
  EXPECT_EQ(input_->Calls(), (std::vector<std::string>{"ShowDesktop", "ShowDesktop",
                                                       "PostSystemFunctionKey 12", "TypeUnicodeText \xC3\xA9t\xC3\xA9",
                                                       "CombinationKey 55 56 1"}));
}

TEST_F(DesktopActionsTest, StealthShowsTheDesktopAndTogglesTheDefaultSinksMute) {
  auto runner = std::make_shared<FakeRunner>();
  DesktopActionFactory(input_, runner)(Fields(kStealthEvent))->Do();
  EXPECT_EQ(input_->Calls(), (std::vector<std::string>{"ShowDesktop"}));
  ASSERT_EQ(runner->Runs().size(), 1u);
  const RunRequest mute = runner->Runs()[0];
  // The arguments are a list, one element per word. The sink is named by pactl's own alias, so the
  // request follows whichever sink is the default at that moment.
  EXPECT_EQ(mute.argv, (std::vector<std::string>{"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"}));
  // Bounded as the microphone's helper is: a hung pactl is ended.
  EXPECT_EQ(mute.limit, std::chrono::seconds(3));
  EXPECT_EQ(mute.on_timeout, OnTimeout::kKill);

  // Three ways for the helper to fail: it ran and returned 1, it could not be started, or it timed
  // out. All three are logged behind the same "Mute error" beginning.
  struct Failure {
    qyx::Result<RunOutput> answer;
    std::string log;
  } failures[] = {
      {RunOutput{1, ""}, "StealthEvent -> Mute error: exit status 1"},
      {qyx::Error{"pactl: No such file or directory"}, "StealthEvent -> Mute error: pactl: No such file or directory"},
      {qyx::Error{"pactl did not end within 3000 ms", qyx::ErrorKind::kTimeout},
       "StealthEvent -> Mute error: pactl did not end within 3000 ms"},
  };
  for (const auto& f : failures) {
    // The answer holds f by reference, so the action has to run within the same round of the loop.
    runner->SetAnswer([&](const RunRequest&) { return f.answer; });
    DesktopActionFactory(input_, runner)(Fields(kStealthEvent))->Do();
    EXPECT_TRUE(Logged(f.log)) << f.log;
  }
}

TEST_F(DesktopActionsTest, MicrophoneHelpersAreBoundedPactlRunsOnTheDefaultSource) {
  auto runner = std::make_shared<FakeRunner>();
  // Only the volume query gets a text to parse; the other requests just succeed. The 70 makes the
  // microphone count as on, so the action must set it to 0%.
  runner->SetAnswer([](const RunRequest& request) -> qyx::Result<RunOutput> {
    if (request.argv.at(1) == "get-source-volume") return RunOutput{0, "Volume: front-left: 45875 /  70% / -9.29 dB\n"};
    return RunOutput{0, ""};
  });
  DesktopActionFactory(input_, runner)(Fields(kMuteMicrophoneEvent))->Do();
  EXPECT_EQ(runner->RunArgs(), (std::vector<std::vector<std::string>>{
                                   {"pactl", "get-source-volume", "@DEFAULT_SOURCE@"},
                                   {"pactl", "set-source-volume", "@DEFAULT_SOURCE@", "0%"}}));
  for (const auto& run : runner->Runs()) {
    EXPECT_EQ(run.limit, std::chrono::seconds(3));
    EXPECT_EQ(run.on_timeout, OnTimeout::kKill);
  }
  // The first run is the query, and its output has to be captured because the percentage is read
  // from it.
  EXPECT_TRUE(runner->Runs()[0].capture);
  EXPECT_TRUE(input_->Calls().empty()) << "no key is posted for the microphone";
}

// Follows one action through two presses. The first reads 70, remembers it and sets 0; the second
// reads 0 and sets the remembered 70 again. The calls file confirms that each press queries the
// volume before it sets it, so the real state decides and not a stored on/off flag.
TEST_F(DesktopActionsTest, MicrophoneTogglesAndRemembersItsVolume) {
  SetVolume(70);
  Action mic = Make(Fields(kMuteMicrophoneEvent));
  mic->Do();
  EXPECT_EQ(Volume(), 0);
  EXPECT_EQ(mic->Fields().InputVolume, 70);  // saved with the profile
  mic->Do();
  EXPECT_EQ(Volume(), 70);
  EXPECT_EQ(ReadFile(bin() + "/pactl.calls"),
            "get-source-volume @DEFAULT_SOURCE@\nset-source-volume @DEFAULT_SOURCE@ 0%\n"
            "get-source-volume @DEFAULT_SOURCE@\nset-source-volume @DEFAULT_SOURCE@ 70%\n");

  // A fresh action with the microphone already off turns it on at 50.
  Action fresh = Make(Fields(kMuteMicrophoneEvent));
  // Nothing has been remembered by this action, so there is no earlier volume to return to and 50
  // is used.
  SetVolume(0);
  fresh->Do();
  EXPECT_EQ(Volume(), 50);

  // Read back from a profile, the remembered volume starts at 0 whatever the file held.
  auto table = unmarshalEventType(nlohmann::json::parse(R"({"1": {"inputVolume": 70, "type": "MuteMicrophoneEvent"}})"),
                                  DesktopActionFactory(input_));
  // The table was read with inputVolume 70. If that number counted, the press would give 70, not
  // 50.
  SetVolume(0);
  table.at(1)->Do();
  EXPECT_EQ(Volume(), 50);
}

// Breaks the helper in three ways in turn: it exits with 1, it succeeds with a text that has no
// percentage, and it hangs. The same action is used throughout, so a failure must leave it able to
// run again.
TEST_F(DesktopActionsTest, MicrophoneFailuresAreLoggedAndChangeNothing) {
  Action mic = Make(Fields(kMuteMicrophoneEvent));
  WriteProgram(bin() + "/pactl", "echo 'Connection failure' >&2; exit 1\n");
  mic->Do();
  EXPECT_TRUE(Logged("MuteMicrophoneEvent -> Get volume error: exit status 1"));
  WriteProgram(bin() + "/pactl", "echo 'Volume: none'\n");
  mic->Do();
  EXPECT_EQ(log_->Count("MuteMicrophoneEvent -> Convert volume error: "), 1);
  // Still 0 after both failures: a volume that could not be read must not be remembered, or a
  // later press would restore a wrong one.
  EXPECT_EQ(mic->Fields().InputVolume, 0);
  // A helper that hangs is ended after its time-out, not waited for forever.
  WriteProgram(bin() + "/pactl", "exec sleep 60\n");
  // The script's exec replaces the shell, so the process ended at the time-out is the sleep
  // itself. Ten seconds lies well between the helper's 3-second limit and the 60-second sleep.
  const auto start = std::chrono::steady_clock::now();
  mic->Do();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(log_->Count("MuteMicrophoneEvent -> Get volume error: pactl did not end within"), 1);
}

TEST_F(DesktopActionsTest, WebSitesOpenDecodedAndOnlyOverHttp) {
  ActionFields site = Fields(kOpenWebsiteEvent);
  // Stored as a query component: %3A is ":", %2F is "/", %3F is "?", %3D is "=", and "+" becomes a
  // space, hence "q=a b" in the opened address.
  site.URL = "https%3A%2F%2Fexample.com%2Fsearch%3Fq%3Da+b";
  Make(site)->Do();
  EXPECT_EQ(ReadFile(bin() + "/xdg-open.calls"), "https://example.com/search?q=a b\n");

  struct Refused {
    const char* url;
    const char* log;
  } refused[] = {
      {"file:///etc/passwd", "OpenWebsiteEvent: URL(file:///etc/passwd) refused: only http and https addresses are opened"},
      {"-x", "OpenWebsiteEvent: URL(-x) refused: only http and https addresses are opened"},
      {"javascript%3Aalert(1)", "OpenWebsiteEvent: URL(javascript%3Aalert(1)) refused: only http and https addresses are opened"},
      {"%2Fetc%2Fpasswd", "OpenWebsiteEvent: URL(%2Fetc%2Fpasswd) refused: only http and https addresses are opened"},
      {"http://", "OpenWebsiteEvent: URL(http://) refused: only http and https addresses are opened"},
      {"https://x%0A-y", "OpenWebsiteEvent: URL(https://x%0A-y) refused: only http and https addresses are opened"},
      {"https://x/%zz", "OpenWebsiteEvent: URL(https://x/%zz) Decode error: invalid URL escape \"%zz\""},
      {"https://x/%4", "OpenWebsiteEvent: URL(https://x/%4) Decode error: invalid URL escape \"%4\""},
  };
  for (const auto& r : refused) {
    site.URL = r.url;
    Make(site)->Do();
    EXPECT_TRUE(Logged(r.log)) << r.url;
  }
  EXPECT_EQ(ReadFile(bin() + "/xdg-open.calls"), "https://example.com/search?q=a b\n");  // nothing more spawned

  // The exit status appears in the log, so the action has to wait for xdg-open to end.
  WriteProgram(bin() + "/xdg-open", "exit 4\n");
  site.URL = "http://example.com";
  Make(site)->Do();
  EXPECT_TRUE(Logged("OpenWebsiteEvent: URL(http://example.com) Open error(exit status 4)"));
}

TEST_F(DesktopActionsTest, ProgramsLaunchDirectlyOrThroughTheirDesktopEntry) {
  const std::string marker = bin() + "/launched";
  // The script writes its argument count and its process id. Because exec keeps that id, the
  // number in the marker is still the running program's when the test ends it.
  WriteProgram(bin() + "/game", "echo \"$# $$\" > '" + marker + "'\nexec sleep 30\n");
  ActionFields launch = Fields(kLaunchProgramEvent);
  launch.ProgramPath = bin() + "/game";
  const auto start = std::chrono::steady_clock::now();
  Make(launch)->Do();
  // Not waited for: it keeps running, and was started with no arguments.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The shell creates the marker before echo has written to it, so the test waits for the line end
  // and not just for the file.
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return ReadFile(marker).find('\n') != std::string::npos; }));
  const std::string started = ReadFile(marker);
  EXPECT_EQ(started.substr(0, 2), "0 ");
  // It runs in a session of its own, out of this test's group: end it here.
  const pid_t game = std::stoi(started.substr(2));
  // A session id equal to the process id means that the program leads its own session.
  EXPECT_EQ(::getsid(game), game);
  ::kill(game, SIGKILL);

  WriteFile(bin() + "/app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  launch.ProgramPath = bin() + "/app.desktop";
  Make(launch)->Do();
  // Read directly after Do, with no wait loop: unlike the program above, gio must have finished by
  // then.
  EXPECT_EQ(ReadFile(bin() + "/gio.calls"), "launch\n" + bin() + "/app.desktop\n");

  WriteFile(bin() + "/notes.txt", "text");
  // The folder shows that an execute permission is not enough, since it has to be a file. "game"
  // exists on PATH but is refused all the same, because a bare name is not looked up. The last
  // path is absolute but missing, so it gets the system's own error text.
  struct Refused {
    std::string path;
    std::string why;
  } refused[] = {
      {bin() + "/notes.txt", "neither an executable file nor a .desktop file"},
      {bin(), "neither an executable file nor a .desktop file"},
      {"game", "not an absolute path"},
      {"-x", "not an absolute path"},
      {"/Applications/Ferrodock Zidi.app", "No such file or directory"},
  };
  for (const auto& r : refused) {
    launch.ProgramPath = r.path;
    Make(launch)->Do();
    EXPECT_TRUE(Logged("LaunchProgramEvent: ProgramPath(" + r.path + ") Open error(" + r.why + ")")) << r.path;
  }
}

TEST_F(DesktopActionsTest, GearApplicationIsItsDesktopEntryElseItsExecutable) {
  TempDir data("gear-data");
  ScopedEnv data_home("XDG_DATA_HOME", data.path());
  // Names a folder that does not exist, so an entry installed on the machine cannot be found.
  ScopedEnv data_dirs("XDG_DATA_DIRS", data.path() + "/none");
  WriteProgram(bin() + "/ferrodock-zidi", "exit 0\n");
  ActionFields gear = GearApplicationLaunch();
  EXPECT_EQ(gear.Type, kLaunchProgramEvent);
  // With no desktop entry in either place, the executable is taken from bin(), the first folder on
  // PATH.
  EXPECT_EQ(gear.ProgramPath, bin() + "/ferrodock-zidi");
  WriteFile(data.path() + "/applications/com.vesk.fdgearmac.desktop", "[Desktop Entry]\n");
  // The executable is still there, so this shows that the desktop entry has precedence.
  EXPECT_EQ(GearApplicationLaunch().ProgramPath, data.path() + "/applications/com.vesk.fdgearmac.desktop");
}

// Feeds the reader one broken entry after another: an unknown type name, a type that is not a
// string, and fields of the wrong JSON type. A bad entry costs just itself, and the good ones
// after it are still read.
TEST_F(DesktopActionsTest, ActionTableLogsWhatItSkipsAndReadsTheRest) {
  auto table = unmarshalEventType(nlohmann::json::parse(R"({
      "1": {"type": "ShowDesktopShortcutEvent"},
      "2": {"type": 7},
      "3": {"type": "PasteTextEvent", "text": 5},
      "4": {"type": "OpenWebsiteEvent", "url": ["x"]},
      "5": {"type": "LaunchProgramEvent", "programPath": {}},
      "6": {"type": "CombinationKeyEvent", "keyCodes": "55"},
      "7": {"type": "SystemShortcutEvent", "osKeyCode": "12"},
      "8": {"type": "SystemShortcutEvent"},
      "9": {"type": "ShowDesktopEvent"},
      "10": {"type": "StealthEvent"}})"),
                                  DesktopActionFactory(input_));
  // The table iterates in ascending key order, so 9 comes before 10 although "10" sorts before "9"
  // as text.
  std::vector<uint16_t> codes;
  for (const auto& [code, action] : table) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{9, 10}));
  EXPECT_EQ(table.at(9)->Fields().Type, kShowDesktopEvent);
  const std::vector<std::string> want{
      "Failed to unmarshal profile evenType type: ShowDesktopShortcutEvent",
      "Failed to unmarshal profile evenType: 7",
      "Failed to unmarshal profile evenType `pasteTextEvent`: 5",
      "Failed to unmarshal profile evenType `openWebsiteEvent`: [\"x\"]",
      "Failed to unmarshal profile evenType `launchProgramEvent`: {}",
      "Failed to unmarshal profile evenType `combinationKeyEvent`: \"55\"",
      "Failed to unmarshal profile evenType `systemShortcutEvent`: \"12\"",
  };
  for (const auto& line : want) EXPECT_TRUE(Logged(line)) << line;
  // The count rules out extra lines, which the loop above would not notice. Entry 8 lacks its key
  // code and is dropped without a message.
  EXPECT_EQ(log_->Count("Failed to unmarshal profile evenType"), static_cast<int>(want.size()));  // "8" is silent
}

TEST(ActionJsonTest, EveryTypeRoundTripsThroughTheProfileFile) {
  auto input = std::make_shared<RecordingInput>();
  ActionFields web = Fields(kOpenWebsiteEvent);
  web.URL = "https%3A%2F%2Fx";
  ActionFields launch = Fields(kLaunchProgramEvent);
  launch.ProgramPath = "/usr/bin/true";
  std::map<int64_t, Profile> profiles = DefaultProfileData().Profiles;
  // Replaces the whole table of profile 1; the other profiles keep their defaults and go through
  // the round trip as well.
  profiles[1].MSKeyEvent = {{1, DesktopActionFactory(input)(Fields(kShowDesktopEvent))},
                            {2, DesktopActionFactory(input)(Fields(kStealthEvent))},
                            {4, DesktopActionFactory(input)(web)},
                            {8, DesktopActionFactory(input)(launch)}};
  const std::string text = EncodeProfiles(profiles);
  // Checked as exact text, indentation included. An object holds just the type and the field that
  // belongs to it, and the address stays in its escaped form.
  for (const char* object : {"\"1\": {\n        \"type\": \"ShowDesktopEvent\"\n      }",
                             "\"2\": {\n        \"type\": \"StealthEvent\"\n      }",
                             "\"4\": {\n        \"type\": \"OpenWebsiteEvent\",\n        \"url\": \"https%3A%2F%2Fx\"\n      }",
                             "\"8\": {\n        \"type\": \"LaunchProgramEvent\",\n        \"programPath\": \"/usr/bin/true\"\n      }"}) {
    EXPECT_NE(text.find(object), std::string::npos) << object << "\n" << text;
  }
  auto read = DecodeProfiles(text, DesktopActionFactory(input));
  ASSERT_TRUE(read.ok());
  auto& table = read->Profiles[1].MSKeyEvent;
  EXPECT_EQ(table.at(1)->Fields(), Fields(kShowDesktopEvent));
  EXPECT_EQ(table.at(2)->Fields(), Fields(kStealthEvent));
  EXPECT_EQ(table.at(4)->Fields(), web);
  EXPECT_EQ(table.at(8)->Fields(), launch);
  // Encoding what was read must give the same text again, so loading and saving a profile does not
  // alter the file.
  EXPECT_EQ(EncodeProfiles(read->Profiles), text);
}

TEST(DesktopTextTest, HostileVolumeReports) {
  // Huge, truncated and odd texts: bounded answers, no crash.
  EXPECT_EQ(ParseVolumePercent("Volume: front-left: 0 /   0% / -inf dB"), 0);
  // A volume above 100 is reported as it stands, not capped.
  EXPECT_EQ(ParseVolumePercent("Volume: mono: 98304 / 150% / 10.57 dB"), 150);
  // The first percent sign has no digits before it, and the second follows a number that is too
  // long. Both are passed over and the search goes on to 7.
  EXPECT_EQ(ParseVolumePercent("% 99999999999999999999% then 7%"), 7);  // too long a number is skipped
  // 1 << 20 is 1,048,576 characters. A run of digits this long must end in "no value", without
  // overflow and in reasonable time.
  EXPECT_EQ(ParseVolumePercent(std::string(1 << 20, '9') + "%"), std::nullopt);
  EXPECT_EQ(ParseVolumePercent(std::string(1 << 20, '%')), std::nullopt);
  EXPECT_EQ(ParseVolumePercent(""), std::nullopt);
}

// Checks type and key code together. Choice 1 must leave the key code at 0, since showing the
// desktop needs no system key.
TEST(ShortcutChoiceTest, ChoicesZeroToSixOnly) {
  struct Case {
    const char* choice;
    const char* type;
    uint16_t key;
  } cases[] = {{"0", kSystemShortcutEvent, 12}, {"1", kShowDesktopEvent, 0},     {"2", kSystemShortcutEvent, 7},
               {"3", kSystemShortcutEvent, 8},  {"4", kSystemShortcutEvent, 9},  {"5", kSystemShortcutEvent, 6},
               {"6", kSystemShortcutEvent, 48}};
  for (const auto& c : cases) {
    auto fields = shortcutEvent(c.choice);
    ASSERT_TRUE(fields) << c.choice;
    EXPECT_EQ(fields->Type, c.type);
    EXPECT_EQ(fields->OSKeyCode, c.key);
  }
  for (const char* none : {"7", "12", "", "00", "a", "-1"}) EXPECT_FALSE(shortcutEvent(none)) << none;
}

TEST_F(DesktopActionsTest, DesktopFollowsTheGamingModeFlagsAndRunsTheInterceptor) {
  // From here on the recorded calls come from the gaming mode flags, which UseDesktop forwards to
  // this backend.
  UseDesktop(input_);
  // Other serials of the process's store may ask for interception already: the flags reach the
  // backend at once, and every change after.
  const std::string q = std::to_string(ProcessCommandFlags().commandQDisabled.load());
  const std::string tab = std::to_string(ProcessCommandFlags().commandTabDisabled.load());
  // Takes a fresh copy of the calls and returns the newest two, which are the pair sent for the
  // latest change. It needs at least two calls, which the first forwarding supplies.
  auto last_two = [this] {
    auto calls = input_->Calls();
    return std::vector<std::string>(calls.end() - 2, calls.end());
  };
  // Built from the flags as they are now instead of assuming 0, because the store is shared by the
  // whole process and serials from other tests may still be loaded.
  const std::vector<std::string> current{"SetCommandAndQDisabled " + q, "SetCommandAndTabDisabled " + tab};
  EXPECT_EQ(input_->Calls(), current);
  Store().LoadProfileData("DESKTOP1");
  Store().SetGamingMode("DESKTOP1", 1, 1);
  EXPECT_EQ(last_two(), (std::vector<std::string>{"SetCommandAndQDisabled 1", "SetCommandAndTabDisabled 1"}));
  Store().UnLoadProfileData("DESKTOP1");
  // Unloading withdraws what this serial asked for, so the flags fall back to the values they had
  // before it was loaded.
  EXPECT_EQ(last_two(), current);
  std::stop_source stop;
  std::thread task([&] { StartEventService(stop.get_token()); });
  // The stop may arrive before the thread has begun its work. The service must still enter the
  // interceptor and then return, or join would block forever.
  stop.request_stop();
  task.join();
  EXPECT_EQ(input_->Calls().back(), "RunInterceptor");
  // Actions read from files now run on the desktop.
  ActionFields shortcut = Fields(kSystemShortcutEvent);
  shortcut.OSKeyCode = 8;
  auto table = unmarshalEventType(nlohmann::json::parse(R"({"5": {"type": "SystemShortcutEvent", "osKeyCode": 8}})"),
                                  DesktopActionFactory(input_));
  // Code 8 comes from the JSON text and must reach the backend unchanged.
  table.at(5)->Do();
  EXPECT_EQ(input_->Calls().back(), "PostSystemFunctionKey 8");
}

}  // namespace
}  // namespace qyx::keyevent
