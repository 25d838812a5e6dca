// The real fduiservice under a private Xvfb display and a private session bus: the window comes
// back on a second start after it was closed, Ctrl+Q and SIGTERM quit with the closing line, the
// licence answer is given at start and on request, and the permission layer appears for the
// reports of the gear application. Screenshots of the program land in build/screens/.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/command_line.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

bool SendCloseRequest(const std::string& display, unsigned long window);

namespace {

using namespace std::chrono_literals;
using qyx::testing::Output;
using qyx::testing::Process;
using qyx::testing::ReadFile;
using qyx::testing::Replaced;
using qyx::testing::WaitFor;

// WebEngine's first start is slow on a loaded machine.
constexpr auto kStart = 60s;
// Colours only our pictures have: the overlay's error sign and the prompt's card.
const QRgb kOverlayRed = qRgb(0xD9, 0x2B, 0x3A);
const QRgb kPopupCard = qRgb(0x2B, 0x2D, 0x35);
// The licence card's face.
const QRgb kLicenceCard = qRgb(0x22, 0x23, 0x28);

class FduiAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    if (!bus) QYX_SKIP_OR_FAIL("no private bus: " + bus.error());
    bus_ = std::move(bus.value());
    xvfb_ = qyx::testing::Xvfb::Start({.width = 1920, .height = 1080});
    if (!xvfb_) QYX_SKIP_OR_FAIL("no Xvfb");
    runtime_ = dir_.path() + "/run";
    mkdir(runtime_.c_str(), 0700);
    log_ = dir_.path() + "/fduiservice.log";
    // Ferrodock Zidi counts as running, so a gear application built beside ours stays out of it.
    if (holdGearName_) {
      auto gear = Process::Start({"/usr/bin/python3", NAME_HOLDER, "com.vesk.fdgearmac", "/com/vesk/fdgearmac"}, Env(),
                                 Output::kCapture);
      ASSERT_TRUE(gear);
      gear_ = std::make_unique<Process>(std::move(*gear));
      ASSERT_EQ(gear_->ReadLine(10s).value_or(""), "ready");
    }
  }
  void TearDown() override {
    apps_.clear();
    gear_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- fduiservice ----\n%s\n", ReadFile(log_).c_str());
  }

  std::vector<std::string> Env() const {
    return qyx::testing::EnvironmentWith({
        "HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.path() + "/data", "XDG_CONFIG_HOME=" + dir_.path() + "/config",
        "XDG_CACHE_HOME=" + dir_.path() + "/cache", "XDG_RUNTIME_DIR=" + runtime_, xvfb_->DisplayEnv(),
        "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=1", "LANGUAGE=en", "TZ=UTC",
        "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-gpu --disable-dev-shm-usage"});
  }

  Process& StartApp(const std::string& program = FDUISERVICE_BIN) {
    auto app = Process::Start({program}, {Env(), Output::kAppendToFile, dir_.path(), log_});
    EXPECT_TRUE(app);
    apps_.push_back(std::make_unique<Process>(std::move(*app)));
    return *apps_.back();
  }
  bool LogHas(const std::string& text) const { return ReadFile(log_).find(text) != std::string::npos; }
  std::size_t LogCount(const std::string& text) const {
    const std::string log = ReadFile(log_);
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // A short outside program on the test's display; its exit status and standard output.
  std::pair<int, std::string> Run(const std::vector<std::string>& argv) const {
    auto program = Process::Start(argv, Env(), Output::kCapture);
    if (!program) return {-1, ""};
    std::string out = program->ReadAll(10s);
    return {program->Wait(10s).value_or(-1), out};
  }
  // The id of our visible window, if there is one.
  std::optional<unsigned long> VisibleWindow() const {
    auto [status, out] = Run({"xdotool", "search", "--onlyvisible", "--name", "^Ferrodock$"});
    if (status != 0 || out.empty()) return std::nullopt;
    return std::stoul(out);
  }
  // What the display shows.
  QImage Screen() const {
    const std::string path = dir_.path() + "/screen.png";
    if (Run({"import", "-window", "root", path}).first != 0) return {};
    return QImage(QString::fromStdString(path));
  }
  // Our window's picture, written to build/screens/<name>.png.
  void SaveWindow(const std::string& name) const {
    const auto window = VisibleWindow();
    ASSERT_TRUE(window);
    std::filesystem::create_directories(FDUI_SCREENS_DIR);
    EXPECT_EQ(Run({"import", "-window", std::to_string(*window),
                   std::string(FDUI_SCREENS_DIR) + "/" + name + ".png"})
                  .first,
              0);
  }
  static int Count(const QImage& image, QRgb colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    }
    return count;
  }
  // What a window manager sends when the user closes the window.
  void CloseWindow(unsigned long window) const { ASSERT_TRUE(SendCloseRequest(xvfb_->display(), window)); }
  void Emit(const std::string& name, const std::string& userInfo = "@a{sv} {}") const {
    ASSERT_EQ(Run({"gdbus", "emit", "--session", "--object-path", "/com/vesk/qyx/event", "--signal",
                   "com.vesk.qyx.Event.Post", "'" + name + "'", userInfo})
                  .first,
              0);
  }
  void AgreeEarlier() const {
    qyx::testing::WriteFile(dir_.path() + "/config/vesk/com.vesk.fdgearmac.ui.conf", "[General]\nkDidAgreeEULA=true\n");
  }

  qyx::testing::TempDir dir_{"fdui-app"};
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<qyx::testing::Xvfb> xvfb_;
  std::string runtime_;
  std::string log_;
  std::vector<std::unique_ptr<Process>> apps_;
  bool holdGearName_ = true;
  std::unique_ptr<Process> gear_;
};

TEST_F(FduiAppTest, ClosedWindowComesBackOnASecondStartAndCtrlQQuits) {
  Process& first = StartApp();
  std::optional<unsigned long> window;
  ASSERT_TRUE(WaitFor([&] { return (window = VisibleWindow()).has_value(); }, kStart));
  ASSERT_TRUE(WaitFor([&] { return LogHas("=== App Did Finish Launching ==="); }));

  CloseWindow(*window);
  ASSERT_TRUE(WaitFor([&] { return !VisibleWindow(); }));
  EXPECT_FALSE(first.Wait(500ms)) << "closing the window ended the process";

  Process& second = StartApp();
  EXPECT_EQ(second.Wait(kStart), 0);
  ASSERT_TRUE(WaitFor([&] { return (window = VisibleWindow()).has_value(); }));
  EXPECT_EQ(LogCount("=== App Did Finish Launching ==="), 1u);

  ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "ctrl+q"}).first, 0);
  EXPECT_EQ(first.Wait(20s), 0);
  EXPECT_TRUE(LogHas("=== App Will Terminate ==="));
}

TEST_F(FduiAppTest, LicenceQuestionIsAnsweredOnlyOnceAgreed) {
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  std::atomic<int> agreements{0};
  auto observer = (*center)->observe("com.vesk.qyx.event.app.agreeeula",
                                     [&](const std::string&, const platform::notify::UserInfo&) { ++agreements; });
  ASSERT_TRUE(observer);

  {
    Process& app = StartApp();
    ASSERT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) > 100000; }, kStart));
    SaveWindow("app_eula_unread");
    Emit("com.vesk.qyx.event.app.checkeula");
    ASSERT_TRUE(WaitFor([&] { return LogHas("DidReceiveCheckEULA"); }));
    EXPECT_EQ(agreements.load(), 0);
    // The orderly quit other programs ask for.
    ASSERT_EQ(Run({"gdbus", "call", "--session", "--dest", "com.vesk.fdgearmac.ui", "--object-path",
                   "/com/vesk/fdgearmac/ui", "--method", "org.freedesktop.Application.ActivateAction", "quit", "[]",
                   "{}"})
                  .first,
              0);
    EXPECT_EQ(app.Wait(20s), 0);
    EXPECT_EQ(agreements.load(), 0);
    EXPECT_TRUE(LogHas("=== App Will Terminate ==="));
  }

  AgreeEarlier();
  Process& again = StartApp();
  ASSERT_TRUE(WaitFor([&] { return agreements.load() == 1; }, kStart));
  ASSERT_TRUE(WaitFor([&] { return VisibleWindow().has_value(); }, kStart));
  Emit("com.vesk.qyx.event.app.checkeula");
  EXPECT_TRUE(WaitFor([&] { return agreements.load() == 2; }));

  // SIGTERM is an orderly quit too.
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.Wait(20s), 0);
  EXPECT_EQ(LogCount("=== App Will Terminate ==="), 2u);
}

TEST_F(FduiAppTest, PermissionReportsShowTheOverlayAndARequestThePrompt) {
  AgreeEarlier();
  Process& app = StartApp();
  ASSERT_TRUE(WaitFor([&] { return VisibleWindow().has_value(); }, kStart));
  ASSERT_TRUE(WaitFor([&] { return LogHas("=== App Did Finish Launching ==="); }));
  EXPECT_EQ(Count(Screen(), kOverlayRed), 0);

  Emit("com.vesk.qyx.event.app.permission",
       "{'kFDPermission': <{'kBluetooth': <true>, 'kListenEvent': <false>, 'kPostEvent': <true>}>}");
  QImage screen;
  EXPECT_TRUE(WaitFor([&] { return Count(screen = Screen(), kOverlayRed) > 5000; }));
  SaveWindow("app_overlay");
  // At the smallest width the notice keeps its 608.
  const auto window = VisibleWindow();
  ASSERT_TRUE(window);
  ASSERT_EQ(Run({"xdotool", "windowsize", std::to_string(*window), "640", "680"}).first, 0);
  EXPECT_TRUE(WaitFor([&] {
    const QImage shot = Screen();
    return Count(shot, kOverlayRed) > 5000 && Count(shot, qRgb(0xFF, 0xFF, 0xFF)) > 0;
  }));
  SaveWindow("app_overlay_640");

  // A request while a permission is missing waits under the overlay.
  Emit("com.vesk.qyx.event.app.permission.screenrecording.request");
  ASSERT_TRUE(WaitFor([&] { return LogHas("DidReceiveRequestScreenRecordingPermission"); }));
  Emit("com.vesk.qyx.event.app.permission",
       "{'kFDPermission': <{'kBluetooth': <true>, 'kListenEvent': <true>, 'kPostEvent': <true>}>}");
  EXPECT_TRUE(WaitFor([&] {
    screen = Screen();
    return Count(screen, kPopupCard) > 50000 && Count(screen, kOverlayRed) == 0;
  }));
  SaveWindow("app_popup");

  // A report that is no dictionary of booleans changes nothing.
  Emit("com.vesk.qyx.event.app.permission", "{'kFDPermission': <'granted'>}");
  ASSERT_TRUE(WaitFor([&] { return LogHas("Failed to parse permission notification data"); }));
  EXPECT_GT(Count(Screen(), kPopupCard), 50000);

  Emit("com.vesk.qyx.event.device.connected", "{'message': <'{}'>}");
  EXPECT_TRUE(WaitFor([&] { return LogHas("Receive DeviceConeectedNotification"); }));

  // The prompt holds every key but the application's own shortcut.
  ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "Tab", "ctrl+q"}).first, 0);
  EXPECT_EQ(app.Wait(20s), 0);
  EXPECT_TRUE(LogHas("=== App Will Terminate ==="));
}

// Where the licence screen's parts sit in the 1280 x 680 window: the card is 800 x 600 and centred,
// the two buttons (136 x 32, 20 apart) end 24 inside its right and bottom edges.
constexpr int kTextX = 640, kTextY = 340;
constexpr int kDisagreeX = 240 + 800 - 24 - 68, kButtonY = 40 + 600 - 24 - 16;
constexpr int kAgreeX = kDisagreeX - 136 - 20;

TEST_F(FduiAppTest, LicenceReadToItsEndAndAgreedGivesWayToTheContent) {
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  std::atomic<int> agreements{0};
  auto observer = (*center)->observe("com.vesk.qyx.event.app.agreeeula",
                                     [&](const std::string&, const platform::notify::UserInfo&) { ++agreements; });
  ASSERT_TRUE(observer);
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) > 100000; }, kStart));
  const auto window = VisibleWindow();
  ASSERT_TRUE(window);
  const std::string id = std::to_string(*window);
  const auto click = [&](int x, int y) {
    return Run({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"}).first;
  };

  // Unread: the answers do nothing.
  ASSERT_EQ(click(kAgreeX, kButtonY), 0);
  ASSERT_EQ(click(kDisagreeX, kButtonY), 0);
  EXPECT_FALSE(WaitFor([&] { return agreements.load() > 0; }, 1s));
  EXPECT_EQ(Count(Screen(), kLicenceCard) > 100000, true);

  // The wheel down to the end of the text, then agree.
  ASSERT_EQ(Run({"xdotool", "mousemove", "--window", id, std::to_string(kTextX), std::to_string(kTextY), "click",
                 "--repeat", "60", "--delay", "10", "5"})
                .first,
            0);
  SaveWindow("app_eula_read");
  ASSERT_EQ(click(kAgreeX, kButtonY), 0);
  ASSERT_TRUE(WaitFor([&] { return agreements.load() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) == 0; }));
  EXPECT_NE(ReadFile(dir_.path() + "/config/vesk/com.vesk.fdgearmac.ui.conf").find("kDidAgreeEULA=true"),
            std::string::npos);
}

// The licence finished from the keyboard in the real program, with real key presses (XTEST):
// nothing answers before the end of the text; End reaches it, Tab the agree button, Return agrees.
TEST_F(FduiAppTest, LicenceReadAndAgreedWithTheKeyboard) {
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  std::atomic<int> agreements{0};
  auto observer = (*center)->observe("com.vesk.qyx.event.app.agreeeula",
                                     [&](const std::string&, const platform::notify::UserInfo&) { ++agreements; });
  ASSERT_TRUE(observer);
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) > 100000; }, kStart));
  const auto window = VisibleWindow();
  ASSERT_TRUE(window);
  const std::string id = std::to_string(*window);
  ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", id, "key", "Tab", "Return", "Tab", "space"}).first, 0);
  EXPECT_FALSE(WaitFor([&] { return agreements.load() > 0; }, 1s));

  ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", id, "key", "Page_Down", "ctrl+End"}).first, 0);
  SaveWindow("app_eula_read_by_keys");
  ASSERT_EQ(Run({"xdotool", "windowfocus", "--sync", id, "key", "Tab", "Return"}).first, 0);
  ASSERT_TRUE(WaitFor([&] { return agreements.load() == 1; }, kStart));
  EXPECT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) == 0; }));
}

TEST_F(FduiAppTest, DecliningTheLicenceTellsTheGearApplicationAndQuits) {
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  std::atomic<int> declines{0};
  auto observer = (*center)->observe("com.vesk.qyx.event.app.disagreeeula",
                                     [&](const std::string&, const platform::notify::UserInfo&) { ++declines; });
  ASSERT_TRUE(observer);
  Process& app = StartApp();
  ASSERT_TRUE(WaitFor([&] { return Count(Screen(), kLicenceCard) > 100000; }, kStart));
  const std::string id = std::to_string(VisibleWindow().value_or(0));
  ASSERT_EQ(Run({"xdotool", "mousemove", "--window", id, std::to_string(kTextX), std::to_string(kTextY), "click",
                 "--repeat", "60", "--delay", "10", "5", "mousemove", "--window", id, std::to_string(kDisagreeX),
                 std::to_string(kButtonY), "click", "1"})
                .first,
            0);
  EXPECT_EQ(app.Wait(20s), 0);
  EXPECT_EQ(declines.load(), 1);
  EXPECT_EQ(ReadFile(dir_.path() + "/config/vesk/com.vesk.fdgearmac.ui.conf").find("kDidAgreeEULA"),
            std::string::npos);
}

class FduiGearApplicationTest : public FduiAppTest {
 protected:
  FduiGearApplicationTest() { holdGearName_ = false; }
};

TEST_F(FduiGearApplicationTest, StartsFerrodockZidiFromItsOwnFolderWhenNotRunning) {
  // Our program in a folder of its own, beside a stand-in that only leaves a mark.
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(FDUISERVICE_BIN, bin + "/fduiservice");
  std::filesystem::permissions(bin + "/fduiservice", std::filesystem::perms::owner_all);
  const std::string mark = dir_.path() + "/gear-started";
  qyx::testing::WriteFile(bin + "/ferrodock-zidi", "#!/bin/sh\necho \"$@\" > '" + mark + "'\n");
  chmod((bin + "/ferrodock-zidi").c_str(), 0755);

  StartApp(bin + "/fduiservice");
  ASSERT_TRUE(WaitFor([&] { return LogHas("=== App Did Finish Launching ==="); }, kStart));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(mark); }));
  EXPECT_EQ(ReadFile(mark), "\n");  // no arguments
}

// The display going away (the user logging out) ends the program without a signal and with its
// closing line. Five runs, each on a display of its own.
TEST_F(FduiAppTest, ALostDisplayEndsInOrder) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) {
      xvfb_ = qyx::testing::Xvfb::Start({.width = 1920, .height = 1080});
      ASSERT_TRUE(xvfb_);
    }
    std::filesystem::remove(log_);
    Process& app = StartApp();
    ASSERT_TRUE(WaitFor([&] { return VisibleWindow().has_value(); }, kStart));
    ASSERT_TRUE(WaitFor([&] { return LogHas("=== App Did Finish Launching ==="); }));
    xvfb_.reset();
    const auto status = app.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_NE(*status, -1) << "ended by a signal";
    EXPECT_TRUE(LogHas("=== App Will Terminate ==="));
    apps_.clear();
  }
}

// The command line is read before anything starts: --help and --version answer on standard output,
// an unknown option gives the usage on standard error with status 2, and without a display one line
// says so with status 1 (no abort).
TEST_F(FduiAppTest, TheCommandLineAnswersBeforeAnythingStarts) {
  const auto withDisplay = Env();
  const auto noDisplay = Replaced(Env(), {"DISPLAY="});
  const auto unreachable = Replaced(Env(), {"DISPLAY=:9999"});
  const qyx::testing::CommandLineCase cases[] = {
      {{"--help"}, &withDisplay, 0, "Usage: fduiservice [options]\n", ""},
      {{"--help"}, &noDisplay, 0, "Usage: fduiservice [options]\n", ""},
      {{"--version"}, &withDisplay, 0, "fduiservice 1.", ""},
      {{"--agent"}, &withDisplay, 2, "", "fduiservice: Unknown option 'agent'.\nUsage: fduiservice"},
      {{}, &noDisplay, 1, "", "fduiservice: no display to open (DISPLAY unset): "},
      {{}, &unreachable, 1, "", "fduiservice: no display to open (DISPLAY=:9999): "},
  };
  const std::string errFile = dir_.path() + "/err.txt";
  for (const auto& c : cases) {
    std::vector<std::string> argv{FDUISERVICE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    qyx::testing::ExpectAnswer(c, qyx::testing::RunApart(argv, *c.env, errFile, 20s));
  }
  EXPECT_FALSE(LogHas("=== App Did Finish Launching ==="));
}

}  // namespace
