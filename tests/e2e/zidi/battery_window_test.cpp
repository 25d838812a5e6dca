// The battery window: its rows, the detail link, the tray click, the gear menu and quit.
#include <sstream>

#include "tests/e2e/zidi/fixture.h"

namespace zidi_e2e {

// The battery window of the real program, on a display with a tray host: fed by the hub's
// test-role frames and devsim's devices; its pictures go to build/screens.
class BatteryWindowE2ETest : public ZidiTrayE2ETest {
 protected:
  static std::string Screens() { return (fs::path(ZIDI_SCREENSHOTS).parent_path() / "screens").string(); }
  struct Geometry {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::vector<std::string> X(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = qyx::testing::RunProcess(argv, Env(), false, 10s);
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The popup: the visible window of the program's name that is 376 wide.
  std::optional<Geometry> Popup() {
    for (const auto& id : X({"search", "--onlyvisible", "--name", "^Ferrodock Zidi$"})) {
      Geometry g{id};
      for (const auto& line : X({"getwindowgeometry", "--shell", id})) {
        if (line.rfind("X=", 0) == 0) g.x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) g.y = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
      }
      if (g.width == 376) return g;
    }
    return std::nullopt;
  }
  bool PopupOpen() { return Popup().has_value(); }
  // A picture of the popup once it has drawn (more than its background's colours).
  void Shot(const std::string& file) {
    auto popup = Popup();
    ASSERT_TRUE(popup);
    fs::create_directories(Screens());
    const std::string path = Screens() + "/" + file;
    EXPECT_TRUE(WaitFor([&] {
      auto grab = qyx::testing::RunProcess({"import", "-display", xvfb_->display(), "-window", popup->id, path},
                                           std::nullopt, true, 20s);
      auto colours = qyx::testing::RunProcess({"convert", path, "-format", "%k", "info:"}, std::nullopt, true, 20s);
      return grab.exit_code == 0 && std::atoi(colours.out.c_str()) > 8;
    }));
  }
  // Pixels of the screenshot that are clearly red.
  int RedPixels(const std::string& file) {
    auto run = qyx::testing::RunProcess({"convert", Screens() + "/" + file, "-fx",
                                         "(r>0.75 && g<0.4 && b<0.4) ? 1 : 0", "-format", "%[fx:mean*w*h]", "info:"},
                                        std::nullopt, true, 20s);
    return static_cast<int>(std::atof(run.out.c_str()));
  }
  void Frame(const json& data) {
    auto reply = HubRequest(frameworkPort_, {{"cmd", "send"}, {"role", "trayIcon"}, {"data", data}});
    ASSERT_TRUE(reply && reply->value("ok", false));
  }
  std::string Plug(const char* preset, int pid, const char* serial) {
    auto reply = qyx::testing::DevsimCall(socket_, {{"cmd", "plug"}, {"preset", preset}, {"pid", pid}, {"serial", serial}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("id", "");
  }
  void StartOpenGate() {
    UseFramework();
    AgreedEarlier();
    StartZidi({});
    ASSERT_GT(WaitForServicePort(), 0);
    ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 20s));
    ASSERT_TRUE(WaitFor([&] { return TrayShowsIcon("tray"); }, 10s));
    fs::create_directories(Screens());
    fs::copy_file(std::string(ZIDI_SCREENSHOTS) + "/tray.png", Screens() + "/tray.png",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir_ + "/ui.pid").empty(); }));
  }
};

TEST_F(BatteryWindowE2ETest, RowsFromTheHubAndTheDetailLink) {
  StartOpenGate();
  // Hub cmd 10202 toggles the popup.
  Frame({{"cmd", "10202"}});
  ASSERT_TRUE(WaitFor([&] { return PopupOpen(); }));
  Shot("popup-empty.png");
  const int emptyHeight = Popup()->height;
  Frame({{"cmd", "10202"}});
  ASSERT_TRUE(WaitFor([&] { return !PopupOpen(); }));

  // Two devices, their battery still unknown: checking.
  Plug("keyboard", 6787, "KB0000000001");
  const std::string mouse = Plug("mouse", 6802, "MS0000000001");
  ASSERT_TRUE(LogHas("Fetched Device Count: 2", 15s));
  Frame({{"cmd", "10202"}});
  ASSERT_TRUE(WaitFor([&] { return PopupOpen() && Popup()->height > emptyHeight; }));
  Shot("popup-checking.png");
  const auto twoRows = *Popup();

  // The keyboard charging full, the mouse out of reach.
  Frame({{"cmd", "10200"}, {"modelNumber", "6787"}, {"powerStatus", 100}, {"isCharging", true}});
  Frame({{"cmd", "10200"}, {"modelNumber", "6802"}, {"powerStatus", 64}, {"isDeviceAlive", false}});
  ASSERT_TRUE(LogHas("Update deivce power data where pid is 6802"));
  std::this_thread::sleep_for(600ms);  // the badge's fade-in
  Shot("popup-states.png");

  // 57 % on the keyboard, 20 % and low on the mouse.
  Frame({{"cmd", "10200"}, {"modelNumber", "6787"}, {"powerStatus", 57}, {"isCharging", false}, {"isDeviceAlive", true}});
  Frame({{"cmd", "10200"}, {"modelNumber", "6802"}, {"powerStatus", 20}, {"isDeviceAlive", true}, {"isLowBattery", true}});
  // The mouse's line may wait: its updates are logged once a second. The red 20 % shows that
  // this one has arrived.
  ASSERT_TRUE(WaitFor([&] {
    Shot("popup-rows.png");
    return RedPixels("popup-rows.png") > 20;
  }, 20s));
  std::this_thread::sleep_for(600ms);
  Shot("popup-rows.png");
  EXPECT_GT(RedPixels("popup-rows.png"), 20);  // the red 20% and the red stage
  EXPECT_EQ(Popup()->height, twoRows.height);

  // Unplugging the mouse takes its row away within 2 s.
  const auto unplugged = Clock::now();
  qyx::testing::DevsimCall(socket_, {{"cmd", "unplug"}, {"id", mouse}});
  ASSERT_TRUE(WaitFor([&] { return Popup() && Popup()->height < twoRows.height; }, 2s));
  EXPECT_LT(Clock::now() - unplugged, 2s);

  // The first row's detail link (at the row's trailing edge, 214 below the top with our fonts).
  X({"mousemove", "--window", twoRows.id, "330", "214", "click", "1"});
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("devicepage.open")).empty(); }));
  EXPECT_EQ(recorder_.Named(Event("devicepage.open"))[0].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));
  EXPECT_TRUE(WaitFor([&] { return !PopupOpen(); }));
}

TEST_F(BatteryWindowE2ETest, TrayClickGearMenuAndQuit) {
  StartOpenGate();
  // The tray icon (trayer's strip at the top right of the 800 × 600 display) toggles the popup,
  // which opens below it, inside the screen.
  // Clicks on the icon come apart by more than the double-click time (a double click is no toggle).
  const auto clickTray = [&] {
    std::this_thread::sleep_for(600ms);
    X({"mousemove", "788", "12", "click", "1"});
  };
  clickTray();
  ASSERT_TRUE(WaitFor([&] { return PopupOpen(); }));
  const auto popup = *Popup();
  EXPECT_EQ(popup.x + popup.width, 800);
  EXPECT_GE(popup.y, 24);
  clickTray();
  ASSERT_TRUE(WaitFor([&] { return !PopupOpen(); }));
  clickTray();
  ASSERT_TRUE(WaitFor([&] { return PopupOpen(); }));

  // The gear menu: three commands, one divider.
  X({"mousemove", "--window", popup.id, "348", "16", "click", "1"});
  std::this_thread::sleep_for(500ms);
  auto grab = qyx::testing::RunProcess({"import", "-display", xvfb_->display(), "-window", "root",
                                        Screens() + "/popup-menu.png"}, std::nullopt, true, 20s);
  EXPECT_EQ(grab.exit_code, 0);
  X({"key", "Escape"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(PopupOpen());

  // Ctrl+Q asks; cancel leaves both running.
  X({"key", "ctrl+q"});
  std::this_thread::sleep_for(800ms);
  auto alert = qyx::testing::RunProcess({"import", "-display", xvfb_->display(), "-window", "root",
                                         Screens() + "/quit-alert.png"}, std::nullopt, true, 20s);
  EXPECT_EQ(alert.exit_code, 0);
  X({"key", "Escape"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(zidi_->Wait(0ms), std::nullopt);
  EXPECT_EQ(UILog().find("ActivateAction quit"), std::string::npos);

  // Confirmed: the UI host is asked to quit, Zidi ends with 0, the framework runs on.
  X({"key", "ctrl+q"});
  std::this_thread::sleep_for(800ms);
  X({"key", "Return"});
  EXPECT_EQ(zidi_->Wait(10s), 0);
  EXPECT_TRUE(WaitFor([&] { return UILog().find("ActivateAction quit") != std::string::npos; }));
  EXPECT_TRUE(HubRequest(frameworkPort_, {{"cmd", "clients"}}).has_value());
}

}  // namespace zidi_e2e
