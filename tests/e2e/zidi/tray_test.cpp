// The tray icon, the battery window it opens and the gear menu's uninstall.
#include "tests/e2e/zidi/fixture.h"

namespace zidi_e2e {

// The tray shows the icon whenever the permission check answers all three: before the licence is
// accepted too, while the gate stays shut.
TEST_F(ZidiTrayE2ETest, TrayIconFollowsThePermissionsNotTheLicence) {
  ASSERT_TRUE(qyx::testing::DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787},
                                                 {"serial", "KB0000000001"}})
                  .value("ok", false));
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  EXPECT_TRUE(WaitFor([&] { return TrayShowsIcon("zidi-tray-before-gate"); }, 10s));
  EXPECT_EQ(LogCount("SMAppService did register"), 0u);  // the gate waits for the licence
  recorder_.Post(Event("app.agreeeula"));
  ASSERT_TRUE(LogHas("SMAppService did register, status: 1"));
  EXPECT_TRUE(TrayShowsIcon("zidi-tray-after-gate"));

  // A click on the icon opens the battery window below it, with the keyboard the service found.
  ASSERT_TRUE(LogHas("Receive DeviceConnectedNotification"));
  std::this_thread::sleep_for(500ms);
  auto click = qyx::testing::RunProcess({"xdotool", "mousemove", "788", "12", "click", "1"},
                                        Env(), true, 10s);
  ASSERT_EQ(click.exit_code, 0) << click.out;
  EXPECT_TRUE(WaitFor([&] { return ScreenColours("zidi-battery-window", "400x300+400+30") > 2; }, 10s));
}

// The hub asks for the battery window and sends a battery state: the window opens with the
// keyboard's row at that level.
TEST_F(ZidiTrayE2ETest, TheHubOpensTheBatteryWindowWithItsPowerState) {
  ASSERT_TRUE(qyx::testing::DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787},
                                                 {"serial", "KB0000000001"}})
                  .value("ok", false));
  UseFramework();
  AgreedEarlier();
  StartZidi({"--agent"});
  ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 15s));
  ASSERT_TRUE(LogHas("Receive DeviceConnectedNotification"));
  std::this_thread::sleep_for(500ms);
  auto sent = HubRequest(frameworkPort_, {{"cmd", "send"}, {"role", "trayIcon"},
                                          {"data", {{"cmd", "10200"}, {"modelNumber", "6787"}, {"powerStatus", 57}}}});
  ASSERT_TRUE(sent && sent->value("ok", false));
  ASSERT_TRUE(WaitFor([&] { return TrayShowsIcon("zidi-hub-tray"); }, 10s));
  sent = HubRequest(frameworkPort_, {{"cmd", "send"}, {"role", "trayIcon"}, {"data", {{"cmd", "10202"}}}});
  ASSERT_TRUE(sent && sent->value("ok", false));
  EXPECT_TRUE(WaitFor([&] { return ScreenColours("zidi-hub-battery-window", "400x300+400+30") > 2; }, 10s));
}

// The gear menu's uninstall through the real program: the hub closed, the UI host asked to quit,
// the framework this program started stopped, the user's data and the autostart entry gone, and
// the program ends with 0.
TEST_F(ZidiTrayE2ETest, UninstallFromTheGearMenu) {
  UseFramework();
  AgreedEarlier();
  StartZidi({});
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  ASSERT_TRUE(LogHas("SMAppService did register, status: 1"));
  ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 15s));
  ASSERT_TRUE(fs::exists(AutostartPath()));
  ASSERT_TRUE(WaitFor([&] { return TrayShowsIcon("zidi-uninstall-tray"); }, 10s));
  const std::string frameworkPid = ReadFile(dir_ + "/runtime/vesk/framework.pid");
  ASSERT_FALSE(frameworkPid.empty());

  const auto display = Env();
  auto xdotool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = qyx::testing::RunProcess(argv, display, true, 10s);
    ASSERT_EQ(run.exit_code, 0) << run.out;
  };
  xdotool({"mousemove", "788", "12", "click", "1"});
  ASSERT_TRUE(WaitFor([&] { return ScreenColours("zidi-uninstall-window", "400x300+400+30") > 2; }, 10s));
  // The gear, then the menu's second entry, then the alert's default button; each step once the
  // display shows its result (the menu below the gear, the alert in the middle).
  const std::string menuArea = "200x80+600+50", alertArea = "300x200+250+150";
  const std::string beforeMenu = ScreenPart(menuArea);
  xdotool({"mousemove", "772", "42", "click", "1"});
  ASSERT_TRUE(WaitFor([&] { return ScreenPart(menuArea) != beforeMenu; }, 10s));
  std::this_thread::sleep_for(200ms);
  ScreenColours("zidi-uninstall-menu", "800x600+0+0");
  const std::string beforeAlert = ScreenPart(alertArea);
  xdotool({"key", "Down", "Down", "Return"});
  ASSERT_TRUE(WaitFor([&] { return ScreenPart(alertArea) != beforeAlert; }, 10s));
  std::this_thread::sleep_for(200ms);
  ScreenColours("zidi-uninstall-alert", "800x600+0+0");
  xdotool({"key", "Return"});

  EXPECT_EQ(zidi_->Wait(20s), 0);
  EXPECT_NE(UILog().find("ActivateAction quit"), std::string::npos);
  EXPECT_FALSE(fs::exists(AutostartPath()));
  EXPECT_FALSE(fs::exists(SettingsPath()));
  EXPECT_FALSE(fs::exists(dir_ + "/data/VESK"));
  EXPECT_TRUE(WaitFor([&] { return ::kill(std::stoi(frameworkPid), 0) != 0; }));
}

}  // namespace zidi_e2e
