// The tray application as a user runs it: the real program, copied into a folder whose name holds
// quotes, a dollar and a command substitution, on a private session bus with a stand-in logind on
// a private system bus, devsim behind its in-process device service, the hardware monitor on a
// fixture tree and a private X display with a tray host.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QUrl>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "platform/desktop/testing/qt_wait.h"

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/listens_on.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::notify::Dictionary;
using platform::notify::UserInfo;
using qyx::testing::Process;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;
using qyx::testing::WriteFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "com.vesk.qyx.event.";
std::string Event(const std::string& name) { return kPrefix + name; }

// The argument vector of a running process; empty when it is gone.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

// Every process running the program at `exe` (the relaunch's waiting child included).
std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ExeOf(pid) == exe) pids.push_back(pid);
  }
  return pids;
}

int FreePort() { return qyx::testing::FreeLoopbackPort(); }

// One request of the framework stand-in's test role on the hub at `port` (`request` with "id" 1
// added): its reply, or nothing.
std::optional<json> HubRequest(int port, json request) {
  static int argc = 1;
  static char name[] = "zidi_app_e2e_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  request["id"] = 1;
  QWebSocket socket;
  std::optional<json> reply;
  QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
    auto message = json::parse(text.toStdString(), nullptr, false);
    if (message.is_object() && message.value("id", 0) == 1) reply = message;
  });
  QObject::connect(&socket, &QWebSocket::connected,
                   [&] { socket.sendTextMessage(QString::fromStdString(request.dump())); });
  socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/?role=test").arg(port)));
  platform::desktop::testing::SpinUntil([&] { return reply.has_value(); }, 3s);
  socket.close();
  platform::desktop::testing::SpinFor(20ms);
  return reply;
}

std::optional<json> HubCommand(int port, const std::string& cmd) { return HubRequest(port, {{"cmd", cmd}}); }

// Records every notification of some names on the session bus with its user information.
class Recorder {
 public:
  struct Notice {
    std::string name;
    UserInfo userInfo;
    Clock::time_point at;
  };
  void Start(const std::vector<std::string>& names) {
    auto center = platform::notify::DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    center_ = std::move(*center);
    for (const auto& name : names) {
      auto observer = center_->observe(name, [this](const std::string& n, const UserInfo& info) {
        std::lock_guard lock(mutex_);
        notices_.push_back({n, info, Clock::now()});
      });
      ASSERT_TRUE(observer.ok()) << observer.error();
      observers_.push_back(std::move(*observer));
    }
  }
  std::vector<Notice> Named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Notice> out;
    for (const auto& n : notices_) {
      if (n.name == name) out.push_back(n);
    }
    return out;
  }
  void Post(const std::string& name, const UserInfo& info = {}) { ASSERT_TRUE(center_->post(name, info).ok()); }
  void Stop() {
    observers_.clear();
    center_.reset();
  }
  ~Recorder() { Stop(); }

 private:
  std::mutex mutex_;  // guards notices_
  std::vector<Notice> notices_;
  std::unique_ptr<platform::notify::DistributedCenter> center_;
  std::vector<platform::notify::Observer> observers_;
};

class ZidiE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<qyx::testing::TempDir>("zidi-e2e");
    dir_ = temp_->path();
    // The program's folder: characters a shell or an escape level would take apart.
    binDir_ = dir_ + "/a b'$(touch x)\"";
    program_ = binDir_ + "/ferrodock-zidi";
    fs::create_directories(binDir_);
    fs::copy_file(ZIDI_PROGRAM, program_);
    fs::create_directories(dir_ + "/runtime");
    ::chmod((dir_ + "/runtime").c_str(), 0700);
    fs::create_directories(dir_ + "/perm/sys/class/hidraw");
    fs::create_directories(dir_ + "/perm/dev");
    const fs::path hardware = fs::path(dir_) / "hardware";
    fs::copy(fs::path(HW_FIXTURES) / "linux_desktop", hardware, fs::copy_options::recursive);

    // The system bus first: a later private bus takes over the session variable.
    auto system = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(system.ok()) << system.error();
    systemBus_ = std::move(*system);
    auto session = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(session.ok()) << session.error();
    sessionBus_ = std::move(*session);

    // logind's stand-in.
    logindConnection_ = sdbus::createSessionBusConnectionWithAddress(systemBus_->address());
    logindConnection_->requestName("org.freedesktop.login1");
    logind_ = sdbus::createObject(*logindConnection_, "/org/freedesktop/login1");
    logind_->registerSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b");
    logind_->finishRegistration();

    xvfb_ = qyx::testing::Xvfb::Start({800, 600, tray_});
    ASSERT_TRUE(xvfb_) << "Xvfb and trayer (packages xvfb, trayer) must be installed";

    // The UI host beside the program: holds its name, says "ready" and each call in ui.log.
    WriteFile(binDir_ + "/fduiservice", "#!/bin/sh\necho $$ > '" + dir_ + "/ui.pid'\n" +
                                            "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + dir_ +
                                            "/ui.fds'\nexec /usr/bin/python3 '" +
                                            std::string(NAME_HOLDER) +
                                            "' com.vesk.fdgearmac.ui /com/vesk/fdgearmac/ui >> '" + dir_ +
                                            "/ui.log' 2>&1\n");
    ::chmod((binDir_ + "/fduiservice").c_str(), 0755);

    socket_ = dir_ + "/sim.sock";
    devsim_ = qyx::testing::StartLogged({DEVSIM_BIN, "--control", socket_}, {}, dir_ + "/devsim.log");
    ASSERT_TRUE(devsim_);
    ASSERT_TRUE(qyx::testing::WaitForDevsim(socket_));

    recorder_.Start({Event("app.permission"), Event("device.wakeup"), Event("devicepage.open"),
                     Event("hardware.cpuusage"), Event("hardware.cputemperature"), Event("hardware.gpuusage"),
                     Event("hardware.ramusage")});
  }

  void TearDown() override {
    if (zidi_) zidi_->Stop(2s);
    // The framework runs on after the program, in a session of its own.
    if (const std::string record = ReadFile(dir_ + "/runtime/vesk/framework.pid"); !record.empty()) {
      ::kill(std::stoi(record), SIGKILL);
    }
    if (second_) second_->Stop(2s);
    // The UI host runs in a session of its own too.
    if (const std::string pid = ReadFile(dir_ + "/ui.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    notifications_.reset();
    // A relaunch runs in a session of its own: every process of the copied program goes.
    for (int round = 0; round < 3; ++round) {
      for (pid_t pid : ProcessesOf(program_)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
    recorder_.Stop();
    if (HasFailure()) std::fprintf(stderr, "---- ferrodock-zidi ----\n%s\n", ReadFile(LogPath()).c_str());
    devsim_.reset();
    logind_.reset();
    logindConnection_.reset();
    sessionBus_.reset();
    systemBus_.reset();
    xvfb_.reset();
    EXPECT_FALSE(fs::exists(dir_ + "/x"));
    EXPECT_FALSE(fs::exists(binDir_ + "/x"));
    temp_.reset();
  }

  std::string LogPath() const { return dir_ + "/zidi.log"; }
  std::string UILog() const { return ReadFile(dir_ + "/ui.log"); }

  // The stand-in notification server: one JSON line per call.
  void StartNotificationServer() {
    auto started = Process::Start({"/usr/bin/python3", FAKE_NOTIFICATIONS_SERVER}, std::nullopt,
                                  qyx::testing::Output::kCapture);
    ASSERT_TRUE(started);
    notifications_ = std::make_unique<Process>(std::move(*started));
    ASSERT_EQ(notifications_->ReadLine(), "\"ready\"");
  }
  // The next call of `name` the server got (others are skipped), with when it was read.
  std::optional<std::pair<json, Clock::time_point>> NextCall(const std::string& name,
                                                             std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto line = notifications_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      auto call = json::parse(*line, nullptr, false);
      if (call.is_object() && call.value("call", "") == name) return std::make_pair(call, Clock::now());
    }
    return std::nullopt;
  }
  void Click(std::uint32_t id) {
    auto run = qyx::testing::RunProcess({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                         "--object-path", "/org/freedesktop/Notifications", "--method",
                                         "org.vesk.test.Notifications.Click", std::to_string(id), "default"},
                                        Env(), true, 10s);
    ASSERT_EQ(run.exit_code, 0) << run.out;
  }
  std::string SettingsPath() const { return dir_ + "/config/vesk/com.vesk.fdgearmac.conf"; }
  std::string ConfigPath() const { return dir_ + "/data/VESK/config.json"; }
  std::string AutostartPath() const { return dir_ + "/config/autostart/com.vesk.fdgearmac.agent.desktop"; }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + dir_,
                                    "XDG_DATA_HOME=" + dir_ + "/data",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
                                    "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_->address(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->address(),
                                    "VESK_DEVICE_SIMULATOR=" + socket_,
                                    "VESK_PERMISSION_ROOT=" + dir_ + "/perm",
                                    "VESK_HARDWARE_ROOT=" + dir_ + "/hardware",
                                    "TZ=UTC"};
    if (xvfb_) {
      env.push_back(xvfb_->DisplayEnv());
      env.push_back("QT_QPA_PLATFORM=xcb");
      // Xvfb has no GPU: Qt Quick draws in software, and no GL driver is loaded (under the
      // sanitizers Mesa's driver neither finishes a frame nor is unloaded without a leak report).
      env.push_back("QT_XCB_GL_INTEGRATION=none");
      env.push_back("QT_QUICK_BACKEND=software");
    } else {
      env.push_back("DISPLAY=");
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    return qyx::testing::EnvironmentWith(env);
  }

  // The framework stand-in beside the program, on a free port named in config.json.
  void UseFramework() {
    fs::copy_file(VESK_FRAMEWORK_BIN, binDir_ + "/vesk_framework");
    frameworkPort_ = FreePort();
    WriteFile(ConfigPath(), std::string(R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": ")") +
                                std::to_string(frameworkPort_) + "\"}");
  }
  // Whether the hub has a client of `role` now.
  bool HubHas(const std::string& role) {
    auto reply = HubCommand(frameworkPort_, "clients");
    if (!reply || !(*reply)["roles"].is_array()) return false;
    for (const auto& r : (*reply)["roles"]) {
      if (r == role) return true;
    }
    return false;
  }
  // The close codes of the hub's ended connections of `role`.
  std::vector<int> HubClosed(const std::string& role) {
    std::vector<int> codes;
    auto reply = HubCommand(frameworkPort_, "closed");
    if (!reply || !(*reply)["closed"].is_array()) return codes;
    for (const auto& c : (*reply)["closed"]) {
      if (c.value("role", "") == role) codes.push_back(c.value("code", 0));
    }
    return codes;
  }

  void AgreedEarlier() { WriteFile(SettingsPath(), "[General]\nkEulaAgree=true\n"); }

  void StartZidi(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    qyx::testing::StartOptions options{Env(), qyx::testing::Output::kAppendToFile, dir_, LogPath()};
    auto started = Process::Start(argv, options);
    ASSERT_TRUE(started);
    zidi_ = std::make_unique<Process>(std::move(*started));
  }

  bool LogHas(const std::string& text, std::chrono::milliseconds limit = qyx::testing::kDefaultWait) {
    return WaitFor([&] { return ReadFile(LogPath()).find(text) != std::string::npos; }, limit);
  }
  std::size_t LogCount(const std::string& text) {
    const std::string log = ReadFile(LogPath());
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // Waits until the in-process service serves GET /device/list on the port it published.
  int WaitForServicePort() {
    return qyx::testing::WaitForServicePort(*zidi_, ConfigPath(), [](int port) {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(200ms);
      auto res = client.Get("/device/list");
      return res && res->status == 200;
    }, 20s);
  }

  void EmitPrepareForSleep(bool start) {
    logind_->emitSignal("PrepareForSleep").onInterface("org.freedesktop.login1.Manager").withArguments(start);
  }

  bool tray_ = false;  // a tray host on the display
  int frameworkPort_ = 0;
  std::unique_ptr<qyx::testing::TempDir> temp_;
  std::string dir_, binDir_, program_, socket_;
  std::unique_ptr<qyx::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::notify::PrivateBus> systemBus_;
  std::unique_ptr<platform::notify::PrivateBus> sessionBus_;
  std::unique_ptr<sdbus::IConnection> logindConnection_;
  std::unique_ptr<sdbus::IObject> logind_;
  std::unique_ptr<Process> devsim_;
  Recorder recorder_;
  std::unique_ptr<Process> zidi_;
  std::unique_ptr<Process> second_;
  std::unique_ptr<Process> notifications_;
};

// A display with a tray host.
class ZidiTrayE2ETest : public ZidiE2ETest {
 protected:
  ZidiTrayE2ETest() { tray_ = true; }

  // A picture of the whole display, kept under `name` in the screenshot folder; whether the tray
  // (the strip along the top right that trayer draws) shows a picture: more than a few colours.
  // How many colours a part of the display shows (`crop` as WxH+X+Y); the picture is kept.
  int ScreenColours(const std::string& name, const std::string& crop) {
    fs::create_directories(ZIDI_SCREENSHOTS);
    const std::string shot = std::string(ZIDI_SCREENSHOTS) + "/" + name + ".png";
    auto grab = qyx::testing::RunProcess({"import", "-display", xvfb_->display(), "-window", "root", shot},
                                         std::nullopt, true, 20s);
    EXPECT_EQ(grab.exit_code, 0) << grab.out;
    auto colours = qyx::testing::RunProcess({"convert", shot, "-crop", crop, "+repage", "-format", "%k", "info:"},
                                            std::nullopt, true, 20s);
    EXPECT_EQ(colours.exit_code, 0);
    return std::atoi(colours.out.c_str());
  }
  bool TrayShowsIcon(const std::string& name) { return ScreenColours(name, "200x24+600+0") > 4; }
  // The colours of a part of the display with their counts: changes when something is drawn there.
  std::string ScreenPart(const std::string& crop) {
    const std::string shot = dir_ + "/part.png";
    auto grab = qyx::testing::RunProcess({"import", "-display", xvfb_->display(), "-window", "root", shot},
                                         std::nullopt, true, 20s);
    if (grab.exit_code != 0) return "";
    return qyx::testing::RunProcess({"convert", shot, "-crop", crop, "+repage", "-format", "%c", "histogram:info:-"},
                                    std::nullopt, true, 20s)
        .out;
  }
};

UserInfo PermissionInfo(bool bluetooth, bool listen, bool post) {
  return {{"kFDPermission", Dictionary{{"kBluetooth", bluetooth}, {"kListenEvent", listen}, {"kPostEvent", post}}}};
}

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

// The end of a sleep reaches the add-on as device.wakeup with empty user information; the
// announcement before the sleep does nothing.
TEST_F(ZidiE2ETest, WakeFromSleepIsRelayed) {
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  EmitPrepareForSleep(true);
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(recorder_.Named(Event("device.wakeup")).empty());
  EmitPrepareForSleep(false);
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("device.wakeup")).empty(); }));
  EXPECT_TRUE(recorder_.Named(Event("device.wakeup"))[0].userInfo.empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder_.Named(Event("device.wakeup")).size(), 1u);
}

// SIGTERM with the gate open: exit 0 within 3 s, the service's port closed, the hub told 1001,
// the framework running on.
TEST_F(ZidiE2ETest, SigtermEndsInOrder) {
  UseFramework();
  AgreedEarlier();
  StartZidi({"--agent"});
  const int port = WaitForServicePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 15s));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(zidi_->pid(), SIGTERM), 0);
  EXPECT_EQ(zidi_->Wait(10s), 0);
  EXPECT_LE(Clock::now() - sent, 3000ms);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  EXPECT_FALSE(client.Get("/device/list"));
  EXPECT_TRUE(LogHas("=== App Will Terminate ===", 0ms));
  EXPECT_EQ(HubClosed("trayIcon"), std::vector<int>{1001});
}

// A second start asks the running instance to come forward and leaves at once; starts at login
// or by a relaunch open no UI host and, with an instance running, leave quietly.
TEST_F(ZidiE2ETest, OneInstanceAndTheUIHost) {
  StartZidi({});
  // A plain start opens the UI host beside the program.
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));

  const auto began = Clock::now();
  auto second = qyx::testing::RunProcess({program_}, Env(), true, 20s);
  const auto took = Clock::now() - began;
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_LE(took, 1000ms);
  // The first instance was reopened: it brought the running UI host forward.
  ASSERT_TRUE(WaitFor([&] { return UILog().find("Activate") != std::string::npos; }));
  EXPECT_EQ(LogCount("=== App Did Finish Launchinh ==="), 1u);

  for (const char* quiet : {"--agent", "--restart"}) {
    const auto before = UILog();
    auto again = qyx::testing::RunProcess({program_, quiet}, Env(), true, 30s);
    EXPECT_EQ(again.exit_code, 0) << quiet << ": " << again.out;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(UILog(), before) << quiet;
  }
  EXPECT_EQ(zidi_->Wait(0ms), std::nullopt);  // the first one runs on
}

// The UI host started while the gate is open (the service's port, the bus and the device handles
// open in the program) gets no descriptor of the program: only its standard three.
TEST_F(ZidiE2ETest, AStartedUIHostHoldsNoSocketOfTheProgram) {
  AgreedEarlier();
  StartZidi({});
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  ASSERT_GT(WaitForServicePort(), 0);
  const pid_t ui = std::stoi(ReadFile(dir_ + "/ui.pid"));
  ASSERT_EQ(::kill(ui, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ::kill(ui, 0) != 0; }));
  fs::remove(dir_ + "/ui.fds");
  fs::remove(dir_ + "/ui.log");
  // Reopening the running instance starts the UI host again.
  auto second = qyx::testing::RunProcess({program_}, Env(), true, 20s);
  EXPECT_EQ(second.exit_code, 0) << second.out;
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  const std::string fds = ReadFile(dir_ + "/ui.fds");
  // Each descriptor is /dev/null (the standard three, and the shell's copy of its standard output
  // while the loop writes the record), the record or the script the shell reads.
  std::istringstream lines(fds);
  std::string line;
  int devNull = 0;
  while (std::getline(lines, line)) {
    if (line == "/dev/null") {
      ++devNull;
      continue;
    }
    EXPECT_TRUE(line == dir_ + "/ui.fds" || line == binDir_ + "/fduiservice") << line;
  }
  EXPECT_GE(devNull, 2) << fds;
}

// A relaunch that starts while its predecessor is still ending waits for the name and then runs;
// it does not end quietly and leave nothing running.
TEST_F(ZidiE2ETest, ARelaunchTakesOverOnceItsPredecessorLeaves) {
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  qyx::testing::StartOptions options{Env(), qyx::testing::Output::kAppendToFile, dir_, dir_ + "/relaunched.log"};
  auto relaunched = Process::Start({program_, "--restart"}, options);
  ASSERT_TRUE(relaunched);
  second_ = std::make_unique<Process>(std::move(*relaunched));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(second_->Wait(0ms), std::nullopt);  // still waiting for the name
  ASSERT_EQ(::kill(zidi_->pid(), SIGTERM), 0);
  EXPECT_EQ(zidi_->Wait(10s), 0);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_ + "/relaunched.log").find("=== App Did Finish Launchinh ===") != std::string::npos;
  }));
  EXPECT_EQ(second_->Wait(0ms), std::nullopt);
  // It serves the application's name now: a second start's Activate reaches it.
  auto again = qyx::testing::RunProcess({program_, "--agent"}, Env(), true, 30s);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(LogCount("=== App Did Finish Launchinh ==="), 1u);
  ASSERT_EQ(::kill(second_->pid(), SIGTERM), 0);
  EXPECT_EQ(second_->Wait(10s), 0);
}

TEST_F(ZidiE2ETest, QuietStartsOpenNoUIHost) {
  for (const char* quiet : {"--agent", "--restart"}) {
    StartZidi({quiet});
    ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(dir_ + "/ui.pid")) << quiet;
    zidi_->Stop(5s);
    zidi_.reset();
    fs::remove(LogPath());
  }
}

// Toasts: one notification each, closed 1.5 s later; without a pid nothing. A click opens the
// device page: after 300 ms when the UI host runs, once its name is owned when it had to start.
TEST_F(ZidiE2ETest, ToastsAndTheirClicks) {
  StartNotificationServer();
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  const UserInfo toast{{"deviceName", "K2"}, {"message", "DPI 800"}, {"pid", "6787"}};

  recorder_.Post(Event("showtoast"), {{"deviceName", "K2"}, {"message", "DPI 800"}});
  recorder_.Post(Event("showtoast"), toast);
  auto first = NextCall("Notify");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first["app_name"], "Ferrodock Zidi");
  EXPECT_EQ(first->first["summary"], "K2");
  EXPECT_EQ(first->first["body"], "DPI 800");
  EXPECT_EQ(first->first["actions"], json::array({"default", ""}));
  EXPECT_EQ(first->first["expire_timeout"], -1);
  const std::uint32_t firstId = first->first["id"];
  // A click while the UI host is not running: it is started, and asked for the page once it owns
  // its name.
  Click(firstId);
  auto closed = NextCall("CloseNotification");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first["id"], firstId);
  EXPECT_GE(closed->second - first->second, 1300ms);
  EXPECT_LE(closed->second - first->second, 2500ms);
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("devicepage.open")).empty(); }));
  EXPECT_NE(UILog().find("ready"), std::string::npos);
  EXPECT_EQ(recorder_.Named(Event("devicepage.open"))[0].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));

  // Two toasts, two notifications; a click with the host running: the page 300 ms later.
  recorder_.Post(Event("showtoast"), toast);
  recorder_.Post(Event("showtoast"), toast);
  auto second = NextCall("Notify");
  auto third = NextCall("Notify");
  ASSERT_TRUE(second && third);
  EXPECT_NE(second->first["id"], third->first["id"]);
  EXPECT_NE(second->first["id"], firstId);
  const auto clicked = Clock::now();
  Click(second->first["id"]);
  ASSERT_TRUE(WaitFor([&] { return recorder_.Named(Event("devicepage.open")).size() == 2; }));
  EXPECT_GE(recorder_.Named(Event("devicepage.open"))[1].at - clicked, 290ms);
  EXPECT_EQ(recorder_.Named(Event("devicepage.open"))[1].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));
  std::set<std::uint32_t> closedIds;
  for (int i = 0; i < 2; ++i) {
    auto c = NextCall("CloseNotification");
    ASSERT_TRUE(c);
    closedIds.insert(c->first["id"].get<std::uint32_t>());
  }
  EXPECT_EQ(closedIds, (std::set<std::uint32_t>{second->first["id"], third->first["id"]}));
  EXPECT_FALSE(NextCall("Notify", 500ms));  // the toast without a pid showed nothing
}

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
  ASSERT_TRUE(WaitFor([&] { return LogCount("Update deivce power data where pid is 6802") == 2; }));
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

}  // namespace
