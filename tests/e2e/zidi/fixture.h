#pragma once
// The tray application as a user runs it: the real program, copied into a folder whose name holds
// quotes, a dollar and a command substitution, on a private session bus with a stand-in logind on
// a private system bus, devsim behind its in-process device service, the hardware monitor on a
// fixture tree and a private X display with a tray host. The fixture the tray application's
// end-to-end tests share (one test program, zidi_app_e2e_test, a file per feature).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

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

namespace zidi_e2e {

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

inline constexpr char kPrefix[] = "com.vesk.qyx.event.";
inline std::string Event(const std::string& name) { return kPrefix + name; }

// The argument vector of a running process; empty when it is gone.
std::vector<std::string> CommandLine(pid_t pid);
// The program a running process executes; empty when it is gone.
std::string ExeOf(pid_t pid);
// Every process running the program at `exe` (the relaunch's waiting child included).
std::vector<pid_t> ProcessesOf(const std::string& exe);
int FreePort();
// One request of the framework stand-in's test role on the hub at `port` (`request` with "id" 1
// added): its reply, or nothing.
std::optional<json> HubRequest(int port, json request);
std::optional<json> HubCommand(int port, const std::string& cmd);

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

}  // namespace zidi_e2e
