// The gate: the licence agreement, the permissions and the relaunch when one is missing.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <set>

#include "tests/e2e/zidi/fixture.h"

namespace zidi_e2e {
namespace {

UserInfo PermissionInfo(bool bluetooth, bool listen, bool post) {
  return {{"kFDPermission", Dictionary{{"kBluetooth", bluetooth}, {"kListenEvent", listen}, {"kPostEvent", post}}}};
}

}  // namespace

// Nothing before the agreement; the agreement stores kEulaAgree and a second later the gate opens
// with one report of three granted permissions: the in-process service answers on its port with
// devsim's keyboard, the hardware monitor answers the service's start, the autostart entry is
// written. Agreeing again changes nothing; declining ends the program.
TEST_F(ZidiE2ETest, TheAgreementOpensTheGate) {
  UseFramework();
  ASSERT_TRUE(qyx::testing::DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787},
                                                 {"serial", "KB0000000001"}})
                  .value("ok", false));
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(recorder_.Named(Event("app.permission")).empty());
  EXPECT_FALSE(fs::exists(ConfigPath()) && ReadFile(ConfigPath()).find("\"port\"") != std::string::npos);

  const auto agreed = Clock::now();
  recorder_.Post(Event("app.agreeeula"));
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("app.permission")).empty(); }));
  const auto permission = recorder_.Named(Event("app.permission"));
  EXPECT_GE(permission[0].at - agreed, 900ms);
  EXPECT_EQ(permission[0].userInfo, PermissionInfo(true, true, true));
  EXPECT_NE(ReadFile(SettingsPath()).find("kEulaAgree=true"), std::string::npos);

  const int port = WaitForServicePort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto list = client.Get("/device/list");
  ASSERT_TRUE(list);
  ASSERT_TRUE(WaitFor([&] {
    auto res = client.Get("/device/list");
    return res && res->body.find("6787") != std::string::npos;
  }));

  recorder_.Post(Event("hardware.startobserver"), {{"duration", std::int64_t{2000}}});
  for (const char* name : {"hardware.cpuusage", "hardware.cputemperature", "hardware.gpuusage", "hardware.ramusage"}) {
    ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event(name)).empty(); })) << name;
    EXPECT_TRUE(recorder_.Named(Event(name))[0].userInfo.at("value").asNumber().has_value()) << name;
  }
  recorder_.Post(Event("hardware.stopobserver"));

  ASSERT_TRUE(LogHas("SMAppService did register, status: 1"));
  const std::string quotedProgram = "\"" + dir_ + "/a b'\\\\$(touch x)\\\\\"/ferrodock-zidi\"";
  EXPECT_EQ(ReadFile(AutostartPath()), "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=Ferrodock Zidi\n"
                                       "Exec=" + quotedProgram + " --agent\n"
                                       "Terminal=false\n"
                                       "X-GNOME-Autostart-enabled=true\n");

  recorder_.Post(Event("app.agreeeula"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorder_.Named(Event("app.permission")).size(), 1u);

  // The hub client connected once the gate opened.
  ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 15s));

  recorder_.Post(Event("app.disagreeeula"));
  EXPECT_EQ(zidi_->Wait(10s), 0);
  EXPECT_TRUE(LogHas("Receive DisAgreeEULANotification", 0ms));
  EXPECT_TRUE(LogHas("=== App Will Terminate ===", 0ms));
  // The hub heard "going away"; the framework runs on.
  EXPECT_EQ(HubClosed("trayIcon"), std::vector<int>{1001});
}

// The agreement when the settings file cannot be written (its folder's place taken by a file,
// which holds for root too): the gate opens for this run and the lost write is in the log.
TEST_F(ZidiE2ETest, AnAgreementTheSettingsFileCannotKeepIsLogged) {
  fs::create_directories(dir_ + "/config");
  WriteFile(dir_ + "/config/vesk", "");
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  recorder_.Post(Event("app.agreeeula"));
  EXPECT_TRUE(LogHas("Cannot write the settings file " + SettingsPath() +
                     " (access error): kEulaAgree is kept for this run only"));
  EXPECT_TRUE(WaitFor([&] { return !recorder_.Named(Event("app.permission")).empty(); }));
}

// A maker's hidraw node this user cannot open: the report says listening is missing, the access
// is recorded as asked once, and the program starts itself again with "--restart" about 2 s later
// from a waiting child of its own, never through a shell.
TEST_F(ZidiE2ETest, AnUnreadableDeviceRelaunchesWithoutAShell) {
  WriteFile(dir_ + "/perm/sys/class/hidraw/hidraw0/device/uevent", "HID_ID=0003:00000B05:00001A83\n");
  // A socket node: no user, root included, opens it for reading.
  const std::string node = dir_ + "/perm/dev/hidraw0";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(node.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, node.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  AgreedEarlier();

  StartZidi({"--agent"});
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("app.permission")).empty(); }));
  EXPECT_EQ(recorder_.Named(Event("app.permission"))[0].userInfo, PermissionInfo(true, false, false));
  EXPECT_EQ(zidi_->Wait(10s), 0);
  const auto ended = Clock::now();
  EXPECT_NE(ReadFile(SettingsPath()).find("requestIOHIDAccess-id-1=true"), std::string::npos);

  // Until the new process runs: every process of the program is the program itself with the
  // relaunch's arguments (no shell, whose executable would differ).
  std::set<std::vector<std::string>> seen;
  pid_t relaunched = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t pid : ProcessesOf(program_)) {
      auto args = CommandLine(pid);
      if (args.empty()) continue;
      seen.insert(args);
      if (args == std::vector<std::string>{program_, "--restart"}) relaunched = pid;
    }
    return relaunched != 0;
  }, 10s));
  const auto took = Clock::now() - ended;
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 4000ms);
  for (const auto& args : seen) {
    EXPECT_TRUE(args == std::vector<std::string>({program_, "--restart"}) ||
                args == std::vector<std::string>({program_, "--exec-after-ms", "2000", program_, "--restart"}))
        << args[0];
  }
  // The relaunched process reports again and asks for nothing new.
  ASSERT_TRUE(WaitFor([&] { return recorder_.Named(Event("app.permission")).size() >= 2; }));
  EXPECT_EQ(recorder_.Named(Event("app.permission"))[1].userInfo, PermissionInfo(true, false, false));
  EXPECT_EQ(LogCount("Input access is missing"), 1u);
  ::close(sock);
}

}  // namespace zidi_e2e
