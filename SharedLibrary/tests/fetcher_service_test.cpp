// DeviceFetcher against the real device service (build/bin/qyx-service) driving the device
// simulator daemon (build/bin/devsim), with a private D-Bus session bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "SharedLibrary/tests/test_support.h"
#include "platform/notify/testing/private_bus.h"

extern char** environ;

namespace vesk::shared {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `ready` until it holds (the child processes announce nothing we could wait on).
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child in its own process group, started from an argument vector; the group is ended and
// the child reaped on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

json DevsimCall(const std::string& socketPath, const json& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return json{{"ok", false}};
  }
  const std::string line = request.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return json{{"ok", false}};
  }
  std::string reply;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') reply.push_back(ch);
  ::close(fd);
  return json::parse(reply, nullptr, false);
}

class FetcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(bus.value());
    socket_ = dir_.path() + "/sim.sock";

    VESKLog::Environment env;
    env.standardOutput = [this] { return std::static_pointer_cast<Writer>(lines_); };
    env.file = env.standardOutput;
    env.fileLoggingConfigured = [] { return false; };
    env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
    env.markerLogger = [this] { return logger_.get(); };
    logger_ = std::make_unique<VESKLog>(std::nullopt, env);
  }
  void TearDown() override {
    service_.reset();
    devsim_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- service ----\n%s\n", test::ReadFile(dir_.path() + "/service.log").c_str());
  }

  void Start() {
    devsim_ = std::make_unique<Child>(std::vector<std::string>{DEVSIM_BIN, "--control", socket_},
                                      std::vector<std::string>{}, dir_.path() + "/devsim.log");
    ASSERT_TRUE(devsim_->ok());
    ASSERT_TRUE(WaitFor([&] { return DevsimCall(socket_, {{"cmd", "ping"}}).value("ok", false); }));
    service_ = std::make_unique<Child>(
        std::vector<std::string>{QYX_SERVICE_BIN},
        std::vector<std::string>{"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.path(), "VESK_DEVICE_SIMULATOR=" + socket_,
                                 "TZ=UTC"},
        dir_.path() + "/service.log");
    ASSERT_TRUE(service_->ok());
  }

  DeviceFetcher fetcher() {
    DeviceFetcher::Options options;
    options.logger = logger_.get();
    options.sleeper = std::make_shared<BootClockSleeper>();
    return DeviceFetcher(options);
  }

  test::TempDir dir_;
  test::ScopedEnv data_{"XDG_DATA_HOME", dir_.path()};
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::string socket_;
  std::shared_ptr<test::RecordingWriter> lines_ = std::make_shared<test::RecordingWriter>();
  std::unique_ptr<VESKLog> logger_;
  std::unique_ptr<Child> devsim_;
  std::unique_ptr<Child> service_;
};

TEST_F(FetcherServiceTest, FetchesThePluggedDevicesFromThePortTheServicePublished) {
  Start();
  ASSERT_TRUE(DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}})
                  .value("ok", false));
  ASSERT_TRUE(DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "mouse"}, {"pid", 6802}, {"serial", "MS0000000001"}})
                  .value("ok", false));

  // The service publishes its port in config.json and opens the devices shortly after start.
  std::vector<Device> devices;
  ASSERT_TRUE(WaitFor([&] {
    devices = fetcher().fetchDevices();
    return devices.size() == 2;
  })) << devices.size();

  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.serialNumber < b.serialNumber; });
  EXPECT_EQ(devices[0].type, DeviceType::keyboard);
  EXPECT_EQ(devices[0].productID, 6787);
  EXPECT_EQ(devices[0].vendorID, 0x0B05);
  EXPECT_EQ(devices[0].serialNumber, "KB0000000001");
  EXPECT_EQ(devices[0].dongleSerialNumber, "");
  EXPECT_EQ(devices[0].connectionType, ConnectionType::usb);
  EXPECT_FALSE(devices[0].name.empty());
  EXPECT_EQ(devices[1].type, DeviceType::mouse);
  EXPECT_EQ(devices[1].productID, 6802);
  EXPECT_EQ(devices[1].serialNumber, "MS0000000001");

  // The request went to the port the service wrote (which need not be 1450).
  const int port = DeviceServicePort();
  EXPECT_GE(port, 1450);
  VESKLog::flush();
  const auto lines = lines_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" Fetched Device Count: 2\n"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace vesk::shared
