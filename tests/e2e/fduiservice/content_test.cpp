// The UI host's main road with everything real: qyx-service on devsim, the web framework stand-in
// on a free port written to config.json, and fduiservice on a private Xvfb display and session
// bus. The test reads the window with xdotool and screenshots, and the device pages through the
// stand-in's hub (test role). Screenshots go to the build tree's screens/ folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <QCoreApplication>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/testing/qt_wait.h"
#include "qyx/percent_encoding.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qyx::testing::EnvironmentWith;
using qyx::testing::RunProcess;
using qyx::testing::WaitFor;

// Bounds that hold on two loaded cores: a wait ends on its event, these only end a failure.
constexpr auto kLimit = 60s;
// The web engine starts with the first device page; on a loaded machine that takes long.
constexpr auto kEngineLimit = 120s;
constexpr int kEntry = 48;
constexpr int kBarTop = 12;

// The processes of the web engine (QtWebEngineProcess) below `root`.
int EngineProcesses(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the comm may hold spaces, so read after its closing bracket.
    const std::string stat = qyx::testing::ReadFile(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent;
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  int count = 0;
  for (const auto& [pid, name] : names) {
    if (name.rfind("QtWebEngineProc", 0) != 0) continue;
    for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == root) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool Spin(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  return platform::desktop::testing::SpinUntil(done, limit);
}

class ContentE2ETest : public qyx::e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    xvfb_ = qyx::testing::Xvfb::Start({.width = 1600, .height = 900});
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    bin_ = dir_ + "/bin";
    qyx::testing::WriteFile(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    qyx::testing::WriteFile(dir_ + "/config/vesk/com.vesk.fdgearmac.ui.conf", "[General]\nkDidAgreeEULA=true\n");
    ::mkdir((dir_ + "/Documents").c_str(), 0755);

    framework_ = qyx::testing::StartLogged({"node", WEB_FRAMEWORK_JS, "--port", "0"}, {"HOME=" + dir_},
                                           dir_ + "/framework.log");
    ASSERT_TRUE(framework_);
    std::smatch match;
    ASSERT_TRUE(WaitFor([&] {
      const std::string log = qyx::testing::ReadFile(dir_ + "/framework.log");
      static const std::regex listening("web framework listening on 127\\.0\\.0\\.1:(\\d+)");
      if (!std::regex_search(log, match, listening)) return false;
      frameworkPort_ = match[1];
      return true;
    }, kLimit));
    // Written before the service starts: it adds its own keys to the file.
    qyx::testing::WriteFile(ConfigPath(), json{{"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport", frameworkPort_}}.dump());

    StartDevsim();
    StartService();

    QObject::connect(&hub_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      hubMessages_.push_back(json::parse(text.toStdString(), nullptr, false));
    });
    hub_.open(QUrl(QString::fromStdString("ws://127.0.0.1:" + frameworkPort_ + "/?role=test")));
    ASSERT_TRUE(Spin([this] { return hub_.state() == QAbstractSocket::ConnectedState; }));
  }
  void TearDown() override {
    hub_.close();
    if (ui_) ui_->Stop();
    if (HasFailure()) {
      std::fprintf(stderr, "---- fduiservice ----\n%s\n", qyx::testing::ReadFile(dir_ + "/ui.log").c_str());
      for (const auto& message : hubMessages_) std::fprintf(stderr, "hub: %s\n", message.dump().c_str());
    }
    framework_.reset();
    E2ETest::TearDown();
  }

  std::vector<std::string> UiEnv() const {
    return {xvfb_->DisplayEnv(), "HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_CACHE_HOME=" + dir_ + "/cache", "XDG_RUNTIME_DIR=" + Runtime(), "PATH=" + bin_ + ":/usr/bin:/bin",
            "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=1", "LANGUAGE=", "LC_ALL=", "LANG=C.UTF-8", "TZ=UTC",
            "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox --disable-dev-shm-usage"};
  }
  std::string Runtime() const {
    const std::string runtime = dir_ + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    return runtime;
  }
  void StartUi() {
    ui_ = qyx::testing::StartLogged({FDUISERVICE_BIN}, UiEnv(), dir_ + "/ui.log");
    ASSERT_TRUE(ui_);
    ASSERT_TRUE(WaitFor([this] { return !(window_ = FindWindow("^Ferrodock$")).empty(); }, kLimit)) << "no window";
  }
  bool UiLogged(const std::string& text, std::chrono::milliseconds limit = kLimit) {
    return WaitFor([&] { return qyx::testing::ReadFile(dir_ + "/ui.log").find(text) != std::string::npos; }, limit);
  }
  // Whether the side bar draws an entry at `index` (0 menu, 1 home, 2.. devices): its icon is not
  // plain black.
  bool EntryShown(int index) {
    const std::string file = dir_ + "/entry.png";
    if (RunProcess({"import", "-window", window_, file}, EnvironmentWith({xvfb_->DisplayEnv()}), false, 20s).exit_code != 0) {
      return false;
    }
    const std::string region = std::to_string(kEntry) + "x" + std::to_string(kEntry) + "+0+" +
                               std::to_string(kBarTop + kEntry * index);
    const auto mean = RunProcess({"convert", file, "-crop", region, "-format", "%[fx:mean]", "info:"}, std::nullopt, false, 20s);
    return mean.exit_code == 0 && std::atof(mean.out.c_str()) > 0.01;
  }
  // Picks the device entry `index` once the UI host has fetched a list of `count` devices and
  // draws the entry, and waits for the page of `pid`. Every click on the shown device loads its
  // page anew, so a click is repeated only after a long wait.
  bool ChooseDevice(int index, std::size_t count, const std::string& pid) {
    if (!UiLogged("Fetched Device Count: " + std::to_string(count))) return false;
    if (!WaitFor([&] { return EntryShown(index); }, kLimit)) return false;
    for (const auto limit : {kEngineLimit, kLimit}) {
      Click(24, EntryY(index));
      if (!ShownPage(pid, limit).empty()) return true;
    }
    return false;
  }
  std::string X(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = RunProcess(argv, EnvironmentWith({xvfb_->DisplayEnv()}), false, 20s);
    return result.exit_code == 0 ? result.out : std::string();
  }
  std::string FindWindow(const std::string& name) {
    std::istringstream ids(X({"search", "--onlyvisible", "--name", name}));
    std::string id;
    ids >> id;
    return id;
  }
  void Click(int x, int y) { X({"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"}); }
  void Hover(int x, int y) { X({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)}); }
  // How much the picture varies in the middle of the content area: the home page's picture
  // varies, a device page's plain background does not.
  double ContentVariation(const std::string& file) {
    const auto result = RunProcess({"convert", file, "-crop", "700x350+300+150", "-format", "%[fx:standard_deviation]", "info:"},
                                   std::nullopt, false, 20s);
    return result.exit_code == 0 ? std::atof(result.out.c_str()) : 0;
  }
  int EntryY(int index) const { return kBarTop + kEntry * index + kEntry / 2; }  // 0 menu, 1 home, 2.. devices

  // A screenshot of the window, taken once the part `region` (ImageMagick geometry; the whole
  // window when empty) is no longer plain black.
  std::string Shot(const std::string& name, const std::string& region = "") {
    const std::string file = std::string(FDUI_SCREENS_DIR) + "/content_" + name + ".png";
    ::mkdir(FDUI_SCREENS_DIR, 0755);
    WaitFor([&] {
      RunProcess({"import", "-window", window_, file}, EnvironmentWith({xvfb_->DisplayEnv()}), false, 20s);
      std::vector<std::string> measure = {"convert", file};
      if (!region.empty()) measure.insert(measure.end(), {"-crop", region});
      measure.insert(measure.end(), {"-format", "%[fx:mean]", "info:"});
      const auto mean = RunProcess(measure, std::nullopt, false, 20s);
      if (mean.exit_code != 0 || std::atof(mean.out.c_str()) <= 0.01) return false;
      // The same picture twice in a row: the window has finished its layout (after a resize).
      RunProcess({"import", "-window", window_, file + ".again.png"}, EnvironmentWith({xvfb_->DisplayEnv()}), false, 20s);
      const auto same = RunProcess({"compare", "-metric", "AE", file, file + ".again.png", "null:"}, std::nullopt, true, 20s);
      return same.exit_code == 0;
    }, 10s);
    ::unlink((file + ".again.png").c_str());
    return file;
  }

  void Page(json action) {
    action["cmd"] = "page";
    hub_.sendTextMessage(QString::fromStdString(action.dump()));
  }
  std::optional<json> Next(const std::string& cmd, std::chrono::milliseconds limit = kLimit) {
    std::optional<json> found;
    Spin([&] {
      for (; from_ < hubMessages_.size(); ++from_) {
        if (hubMessages_[from_].is_object() && hubMessages_[from_].value("cmd", "") == cmd) {
          found = hubMessages_[from_++];
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  // The address of the device page shown now: asks until a page of `pid` answers.
  std::string ShownPage(const std::string& pid, std::chrono::milliseconds limit = kLimit) {
    std::string href;
    Spin([&] {
      Page({{"action", "post"}, {"body", "ping"}});
      const auto done = Next("pageDone", 2s);
      if (done && done->value("pid", "") == pid) href = done->value("href", "");
      return !href.empty();
    }, limit);
    return href;
  }
  // Qt's own file dialog ("Open") once it is on the display; the event loop runs meanwhile, so the
  // hub sends what the test queued.
  std::string WaitForDialog() {
    std::string dialog;
    Spin([&] { return !(dialog = FindWindow("^Open$")).empty(); });
    return dialog;
  }
  int PagesOnHub() {
    hub_.sendTextMessage(QStringLiteral(R"({"id":"clients","cmd":"clients"})"));
    int pages = -1;
    Spin([&] {
      for (; from_ < hubMessages_.size(); ++from_) {
        if (hubMessages_[from_].value("id", "") == "clients") {
          pages = 0;
          for (const auto& role : hubMessages_[from_]["roles"]) pages += role == "alertPage";
          ++from_;
          return true;
        }
      }
      return false;
    }, 20s);
    return pages;
  }

  std::unique_ptr<qyx::testing::Xvfb> xvfb_;
  std::string bin_;
  std::unique_ptr<qyx::testing::Process> framework_;
  std::string frameworkPort_;
  std::unique_ptr<qyx::testing::Process> ui_;
  std::string window_;
  QWebSocket hub_;
  std::vector<json> hubMessages_;
  std::size_t from_ = 0;
};

TEST_F(ContentE2ETest, DevicesPagesChooserAndLinks) {
  StartUi();
  Shot("home_0_devices");
  // The web engine runs only from the first device page on.
  ASSERT_TRUE(UiLogged("Fetched Device Count: 0"));
  EXPECT_EQ(EngineProcesses(ui_->pid()), 0);

  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}});
  ASSERT_TRUE(ChooseDevice(2, 1, "6787")) << "the keyboard's entry never showed its page";
  EXPECT_EQ(PagesOnHub(), 1);
  EXPECT_GT(EngineProcesses(ui_->pid()), 0);
  EXPECT_EQ(ShownPage("6787"), "http://127.0.0.1:" + frameworkPort_ + "/6787?isMAC=14&deviceSN=KB0000000001");
  Shot("device_page", "600x400+400+100");
  Click(24, EntryY(1));  // home
  ASSERT_TRUE(WaitFor([&] { return PagesOnHub() == 1; }, kLimit)) << "the web view is kept off the device page";
  EXPECT_TRUE(WaitFor([&] { return ContentVariation(Shot("home_1_device")) > 0.02; }, kLimit))
      << "the device page still covers the home page";

  const json mouse = Ctl({{"cmd", "plug"}, {"preset", "mouse"}, {"pid", 6802}, {"serial", "MS0000000001"}});
  // The mouse's entry is the second device entry once it is listed.
  ASSERT_TRUE(ChooseDevice(3, 2, "6802"));
  Click(24, EntryY(1));
  EXPECT_TRUE(WaitFor([&] { return ContentVariation(Shot("home_2_devices")) > 0.02; }, kLimit))
      << "the device page still covers the home page";
  Hover(24, EntryY(2));
  Shot("narrow_bar_bubble");
  Click(24, EntryY(0));  // menu: wide
  Hover(140, EntryY(3) + 1);
  Shot("wide_bar");
  Click(24, EntryY(0));  // menu: narrow again

  // The keyboard's page, then the gear application asks for the mouse's.
  Click(24, EntryY(2));
  ASSERT_FALSE(ShownPage("6787").empty());
  RunProcess({"gdbus", "emit", "--session", "--object-path", "/com/vesk/qyx/event", "--signal", "com.vesk.qyx.Event.Post",
              "'com.vesk.qyx.event.devicepage.open'", "{'kOpenDevicePagePid': <'6802'>}"});
  EXPECT_EQ(ShownPage("6802"), "http://127.0.0.1:" + frameworkPort_ + "/6802?isMAC=14&deviceSN=MS0000000001");

  // A picture from the chooser, typed into Qt's own dialog; a cancelled chooser answers nothing.
  const std::string picture = dir_ + "/Documents/pic 1.png";
  ASSERT_EQ(RunProcess({"convert", "-size", "64x48", "xc:red", picture}).exit_code, 0);
  Page({{"action", "post"}, {"body", R"({"Mode":"13","FileType":5})"}});
  std::string dialog = WaitForDialog();
  ASSERT_FALSE(dialog.empty()) << "no chooser";
  X({"windowfocus", "--sync", dialog});
  X({"key", "Escape"});
  ASSERT_TRUE(Spin([&] { return FindWindow("^Open$").empty(); }));
  Page({{"action", "post"}, {"body", R"({"Mode":"13","FileType":5})"}});
  dialog = WaitForDialog();
  ASSERT_FALSE(dialog.empty());
  X({"windowfocus", "--sync", dialog});
  X({"type", "--delay", "20", picture});
  X({"key", "Return"});
  const auto answer = Next("UwptoHtml");
  ASSERT_TRUE(answer) << "no answer";
  struct stat st {};
  ASSERT_EQ(::stat(picture.c_str(), &st), 0);
  EXPECT_EQ(json::parse(answer->value("reply", "")),
            json({{"ID", "9"}, {"Parameter_1", qyx::PercentEncode(picture, qyx::kUrlPathKept)}, {"Parameter_2", std::to_string(st.st_size)},
                  {"Parameter_3", "48.000"}, {"Parameter_4", "64.000"}, {"Parameter_5", "true"}}));

  // A frame from another origin has no way to the chooser.
  Page({{"action", "frame"},
        {"url", "http://localhost:" + frameworkPort_ + "/6802?post=" + QUrl::toPercentEncoding(R"({"Mode":"21"})").toStdString()}});
  const auto report = Next("frameReport");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->value("handler", true));
  EXPECT_TRUE(FindWindow("^(Open|Find Directory)$").empty());

  // Links: http to the browser after the user's click in the page; by script alone, or file:,
  // nowhere.
  Page({{"action", "open"}, {"url", "http://example.com/by-script"}});
  Page({{"action", "open"}, {"url", "file:///etc/hostname"}});
  Page({{"action", "openOnClick"}, {"url", "http://example.com/manual"}});
  std::optional<json> armed;
  while ((armed = Next("pageDone")) && armed->value("action", "") != "openOnClick") {
  }
  ASSERT_TRUE(armed) << "the page never armed its click";
  Click(640, 40);  // the page's title, in its main frame
  ASSERT_TRUE(Spin([&] { return !qyx::testing::ReadFile(bin_ + "/xdg-open.log").empty(); }));
  EXPECT_EQ(qyx::testing::ReadFile(bin_ + "/xdg-open.log"), "http://example.com/manual\n");

  // The shown device goes: the home page, the web view blank.
  Ctl({{"cmd", "unplug"}, {"id", mouse["id"]}});
  EXPECT_TRUE(WaitFor([&] { return PagesOnHub() == 0; }, kLimit)) << "the unplugged device's page stayed";
  Shot("home_after_unplug");

  X({"windowsize", window_, "839", "680"});
  Shot("drawer_839");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
