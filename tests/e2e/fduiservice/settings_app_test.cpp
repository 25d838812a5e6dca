// The settings page in the real program on a private Xvfb display and session bus, beside the real
// device service: agreeing in the consent dialog switches logging on in the service (config.json)
// and in the program's own log file; the export, driven through Qt's file dialog with xdotool,
// writes the archive, and a second one to the same place replaces it after the dialog's question;
// switching off reverses the log switch. Screenshots of the window go to build/screens/.
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qyx::testing::ReadFile;
using qyx::testing::RunProcess;
using qyx::testing::WaitFor;
using qyx::testing::WriteFile;

extern "C" char** environ;

// This process's environment with `extra` in place of the variables it names (getenv takes the
// first entry of a name, so an appended one would not count).
std::vector<std::string> EnvironmentReplacing(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::unique_ptr<qyx::testing::Process> StartWith(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& extra, const std::string& log) {
  auto started = qyx::testing::Process::Start(
      argv, qyx::testing::StartOptions{EnvironmentReplacing(extra), qyx::testing::Output::kAppendToFile, {}, log});
  return started ? std::make_unique<qyx::testing::Process>(std::move(*started)) : nullptr;
}

constexpr const char* kEnableLogKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog";
// Bounds that hold on two loaded cores: every wait ends on its event, these only end a failure.
constexpr auto kLimit = 60s;

// Window-relative points of the default 1280 x 680 window: the narrow side bar is 48 wide with the
// setting entry (48 high) 12 above the bottom; the settings page starts beside it with its 64
// padding, its 145-high heading area and its 24-high switch row; the consent panel (790 x 470)
// is centred with its buttons (136 x 32, 20 apart) 24 from its right and bottom edges.
constexpr int kSettingEntryX = 24, kSettingEntryY = 680 - 12 - 24;
constexpr int kCheckboxX = 48 + 64 + 12, kRowY = 145 + 12;
constexpr int kExportX = 1280 - 64 - 68, kExportY = kRowY;
constexpr int kAgreeX = 1035 - 24 - 136 - 20 - 68, kButtonsY = 575 - 24 - 16;

std::optional<long long> EnableLogValue(const std::string& path) {
  const auto config = nlohmann::json::parse(ReadFile(path), nullptr, false);
  if (!config.is_object() || !config.contains(kEnableLogKey) || !config[kEnableLogKey].is_number_integer()) {
    return std::nullopt;
  }
  return config[kEnableLogKey].get<long long>();
}

class SettingsAppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = qyx::testing::Xvfb::Start({1600, 1000, false});
    if (!xvfb_) QYX_SKIP_OR_FAIL("Xvfb could not be started");
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
    fs::create_directories(dir() + "/tmp");
    fs::create_directories(dir() + "/out");
  }

  std::string dir() const { return dir_.path(); }
  std::string runtime() const { return dir() + "/run"; }
  std::string data() const { return dir() + "/data"; }
  std::string config() const { return data() + "/VESK/config.json"; }
  std::string uiLog() const { return data() + "/Ferrodock Zidi/com.vesk.fdgearmac.ui.log"; }
  std::string programLog() const { return dir() + "/fduiservice.log"; }

  std::vector<std::string> Env() const {
    return {"HOME=" + dir(),
            "XDG_DATA_HOME=" + data(),
            "XDG_CONFIG_HOME=" + dir() + "/config",
            "XDG_RUNTIME_DIR=" + runtime(),
            "TMPDIR=" + dir() + "/tmp",
            xvfb_->DisplayEnv(),
            "TZ=UTC",
            "LANGUAGE=en",
            "LC_ALL=C.UTF-8",
            "QT_QPA_PLATFORM=xcb",
            "QT_SCALE_FACTOR=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-dev-shm-usage"};
  }

  qyx::testing::ProcessResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
    return RunProcess(argv, EnvironmentReplacing(Env()), true, limit);
  }
  void Click(int x, int y) {
    const auto r = Run({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  void MoveTo(int x, int y) {
    const auto r = Run({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  // The first window whose name matches, waited for; "" when none comes. Asked again and again:
  // one search fails when a window it looks at goes away meanwhile (as windows do at a start).
  std::string WaitForWindow(const std::string& name, std::chrono::milliseconds limit = kLimit) {
    std::string found;
    WaitFor(
        [&] {
          const auto r = Run({"xdotool", "search", "--onlyvisible", "--name", name});
          found = r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : "";
          return !found.empty();
        },
        limit);
    return found;
  }
  // A visible window of that name other than `other`, waited for; "" when none comes.
  std::string WaitForAnotherWindow(const std::string& name, const std::string& other,
                                   std::chrono::milliseconds limit = kLimit) {
    std::string found;
    WaitFor(
        [&] {
          const auto r = Run({"xdotool", "search", "--onlyvisible", "--name", name});
          std::size_t start = 0;
          while (start < r.out.size()) {
            const std::size_t end = r.out.find('\n', start);
            const std::string id = r.out.substr(start, end - start);
            if (!id.empty() && id != other) found = id;
            if (end == std::string::npos) break;
            start = end + 1;
          }
          return !found.empty();
        },
        limit);
    return found;
  }
  // Clicks the export button until the save dialog shows (the button is inert until the last
  // export has ended, and a click while an export runs does nothing); the dialog's window or "".
  std::string OpenSaveDialog() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      Click(kExportX, kExportY);
      const std::string dialog = WaitForWindow("^Save As$", 3s);
      if (!dialog.empty()) return dialog;
    }
    return "";
  }
  // The mean brightness (0 black .. 1 white) of a window's picture once it is drawn.
  double Brightness(const std::string& window, const std::string& name) {
    const std::string file = std::string(FDUI_SCREENS_DIR) + "/" + name + ".png";
    double mean = 0;
    WaitFor(
        [&] {
          if (Run({"import", "-window", window, file}).exit_code != 0) return false;
          const auto r = Run({"convert", file, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
          mean = r.exit_code == 0 ? std::atof(r.out.c_str()) : 0;
          return mean > 0.02;  // not the black of a window not yet drawn
        },
        kLimit);
    return mean;
  }
  // Types `path` into the save dialog and accepts it, with real key events (XTEST) while the
  // pointer rests on the dialog (no window manager: the keyboard follows the pointer). A second
  // Return when the first only closed the name completer's list, which shows when the name exists.
  void SaveAs(const std::string& dialog, const std::string& path) {
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{"xdotool", "mousemove", "--window", dialog, "300", "150"},
          std::vector<std::string>{"xdotool", "key", "ctrl+a"}, std::vector<std::string>{"xdotool", "type", path},
          std::vector<std::string>{"xdotool", "key", "Return"}}) {
      const auto r = Run(keys);
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
  }
  std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void Screenshot(const std::string& name, const std::string& window = "") {
    fs::create_directories(FDUI_SCREENS_DIR);
    // A frame after the last change.
    WaitFor([] { return false; }, 500ms);
    const auto r = Run({"import", "-window", window.empty() ? window_ : window,
                        std::string(FDUI_SCREENS_DIR) + "/" + name + ".png"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  bool ProgramLogged(const std::string& text, std::chrono::milliseconds limit = kLimit) {
    return WaitFor([&] { return ReadFile(programLog()).find(text) != std::string::npos; }, limit);
  }

  qyx::testing::TempDir dir_{"fdui-settings-app"};
  std::unique_ptr<qyx::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::string window_;
};

TEST_F(SettingsAppE2E, ConsentSwitchesLoggingAndTheExportWritesTheArchive) {
  // The real device service, which records the log switch in config.json.
  const std::string socket = dir() + "/sim.sock";
  auto devsim = StartWith({DEVSIM_BIN, "--control", socket}, {}, dir() + "/devsim.log");
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(qyx::testing::WaitForDevsim(socket));
  auto service = StartWith(
      {QYX_SERVICE_BIN}, {"HOME=" + dir(), "XDG_DATA_HOME=" + data(), "VESK_DEVICE_SIMULATOR=" + socket, "TZ=UTC"},
      dir() + "/service.log");
  ASSERT_TRUE(service);
  ASSERT_GT(qyx::testing::WaitForServicePort(*service, config(), [](int) { return true; }), 0);
  ASSERT_EQ(EnableLogValue(config()), 0);

  // The licence was agreed earlier. The program runs from a folder of its own, so that no gear
  // application beside it is started.
  WriteFile(dir() + "/config/vesk/com.vesk.fdgearmac.ui.conf", "[General]\nkDidAgreeEULA=true\n");
  fs::create_directories(dir() + "/bin");
  fs::copy_file(FDUISERVICE_BIN, dir() + "/bin/fduiservice");
  auto program = StartWith({dir() + "/bin/fduiservice"}, Env(), programLog());
  ASSERT_TRUE(program);
  window_ = WaitForWindow("^Ferrodock$");
  ASSERT_FALSE(window_.empty()) << ReadFile(programLog());

  // Every permission granted, so no overlay covers the content; then the settings page and the
  // switch, until the program asks for consent (the overlay may take a moment to go).
  const auto emitted = Run({"gdbus", "emit", "--session", "--object-path", "/com/vesk/qyx/event", "--signal",
                            "com.vesk.qyx.Event.Post", "'com.vesk.qyx.event.app.permission'",
                            "{'kFDPermission': <{'kBluetooth': <true>, 'kListenEvent': <true>, 'kPostEvent': <true>}>}"});
  ASSERT_EQ(emitted.exit_code, 0) << emitted.out;
  // A click that comes while the dialog shows goes nowhere, so the clicks are repeated until the
  // question is logged.
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int attempt = 0; !asked && std::chrono::steady_clock::now() < deadline; ++attempt) {
    Click(kSettingEntryX, kSettingEntryY);
    if (attempt == 0) Screenshot("app_settings_off_1280x680");
    Click(kCheckboxX, kRowY);
    asked = ProgramLogged("Diagnostic log consent asked", 3s);
  }
  ASSERT_TRUE(asked) << ReadFile(programLog());
  Screenshot("app_settings_dialog_1280x680");

  // Agree: the service switches to 6 and this program's logger to its file.
  Click(kAgreeX, kButtonsY);
  EXPECT_TRUE(WaitFor([&] { return EnableLogValue(config()) == 6; }, kLimit)) << ReadFile(config());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(uiLog()).find("=== Enable Log ===") != std::string::npos; }, kLimit))
      << ReadFile(programLog());
  MoveTo(640, 400);
  Screenshot("app_settings_on_1280x680");

  // Export through Qt's file dialog.
  const std::string target = dir() + "/out/exported.zip";
  const std::string dialog = OpenSaveDialog();
  ASSERT_FALSE(dialog.empty()) << ReadFile(uiLog());
  // Qt's dialog wears the application's dark palette, not the light default.
  EXPECT_LT(Brightness(dialog, "app_settings_save_dialog"), 0.35);
  SaveAs(dialog, target);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(uiLog()).find("Successfully zipped to " + target) != std::string::npos; },
                      kLimit))
      << ReadFile(uiLog());
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr) << error;
  bool hasConfig = false;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(name.rfind("Ferrodock Zidi_logs_", 0), 0u) << name;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, "/config.json") == 0) hasConfig = true;
  }
  zip_close(archive);
  EXPECT_TRUE(hasConfig);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary folder goes right after the archive is written.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : fs::directory_iterator(dir() + "/tmp"))
      if (e.path().filename().string().rfind("fduiservice-logs-", 0) == 0) return false;
    return true;
  }, kLimit));

  // The same place again: the dialog asks before replacing, and the archive is replaced whole.
  WriteFile(target, "old archive");
  const std::string again = OpenSaveDialog();
  if (again.empty()) Screenshot("app_settings_no_second_dialog");
  ASSERT_FALSE(again.empty()) << ReadFile(uiLog());
  SaveAs(again, target);
  // Qt's question window carries the application's name.
  std::string confirm;
  const auto asking = std::chrono::steady_clock::now() + kLimit;
  while (confirm.empty() && std::chrono::steady_clock::now() < asking) {
    confirm = WaitForAnotherWindow("^(Save As|FDUIService)$", again, 5s);
    if (confirm.empty()) Run({"xdotool", "key", "Return"});
  }
  ASSERT_FALSE(confirm.empty()) << "no question before replacing";
  Screenshot("app_settings_replace_question", confirm);
  Run({"xdotool", "mousemove", "--window", confirm, "20", "20"});
  Run({"xdotool", "key", "alt+y"});
  EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(uiLog()), "Successfully zipped to " + target) == 2; }, kLimit))
      << ReadFile(uiLog());
  EXPECT_EQ(ReadFile(target).rfind("PK", 0), 0u);
  EXPECT_EQ(fs::directory_iterator(dir() + "/out")->path().filename(), "exported.zip");

  // Off: at once, without the dialog.
  Click(kCheckboxX, kRowY);
  EXPECT_TRUE(WaitFor([&] { return EnableLogValue(config()) == 0; }, kLimit)) << ReadFile(config());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(uiLog()).find("=== Disable Log ===") != std::string::npos; }, kLimit))
      << ReadFile(uiLog());
}

}  // namespace
