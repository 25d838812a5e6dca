/*
 * Runs the real service against a simulated device daemon, with all state of one test under a
 * single temporary folder. SetUp fixes the folder, socket path and bus that the later steps build
 * on. A test normally calls StartDevsim first, then StartService, since the service's environment
 * names the daemon's socket. NoticeRecorder is separate and collects bus notifications through
 * callbacks into a list guarded by a mutex.
 */
#include "tests/e2e/e2e_fixture.h"

#include <chrono>
#include <cstdio>

#include <httplib.h>

#include "tests/support/devsim_control.h"
#include "tests/support/service_stack.h"
#include "tests/support/wait_for.h"

namespace qyx::e2e {

using json = nlohmann::json;
using qyx::testing::DevsimCall;
using qyx::testing::ReadFile;
using qyx::testing::StartLogged;
using qyx::testing::WaitFor;

const char* ServiceBinary() { return QYX_SERVICE_BIN; }

void E2ETest::SetUp() {
  temp_ = std::make_unique<qyx::testing::TempDir>("vesk_e2e");
  dir_ = temp_->path();
  socket_ = dir_ + "/sim.sock";
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus_ = std::move(bus.value());
}

void E2ETest::TearDown() {
  service_.reset();
  devsim_.reset();
  bus_.reset();
  // Must come before temp_ is reset, because the log lies in the folder that goes with it.
  if (HasFailure()) std::fprintf(stderr, "---- service output ----\n%s\n", ReadFile(dir_ + "/service.log").c_str());
  temp_.reset();
}

void E2ETest::StartDevsim() {
  devsim_ = StartLogged({DEVSIM_BIN, "--control", socket_}, {}, dir_ + "/devsim.log");
  ASSERT_TRUE(devsim_);
  ASSERT_TRUE(qyx::testing::WaitForDevsim(socket_));
}

void E2ETest::LaunchService() {
  // A copy, so that a second launch in the same test does not find the program's path already
  // appended to launcher_.
  std::vector<std::string> argv = launcher_;
  argv.push_back(QYX_SERVICE_BIN);
  service_ = StartLogged(argv, ServiceEnv(), dir_ + "/service.log");
  ASSERT_TRUE(service_);
}

void E2ETest::StartService() {
  LaunchService();
  // An ASSERT in LaunchService returns only from that function, so without this check service_
  // would be dereferenced while null.
  if (HasFatalFailure()) return;
  port_ = qyx::testing::WaitForServicePort(*service_, ConfigPath(), [](int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::milliseconds(200));
    auto res = client.Get("/device/list");
    return res && res->status == 200;
  });
  ASSERT_GT(port_, 0) << "the service never served on the port it published";
}

std::vector<std::string> E2ETest::ServiceEnv() const {
  return {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data", "VESK_DEVICE_SIMULATOR=" + socket_, "TZ=UTC"};
}

int E2ETest::ConfigPort() const {
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so yields 0, as does {"port": "80"}.
  const auto config = json::parse(ReadFile(ConfigPath()), nullptr, false);
  if (!config.is_object() || !config.contains("port") || !config["port"].is_number_integer()) return 0;
  return config["port"].get<int>();
}

json E2ETest::Ctl(const json& request) {
  const auto reply = DevsimCall(socket_, request);
  EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
  return reply;
}

void NoticeRecorder::Start(const std::vector<std::string>& names) {
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center.ok()) << center.error();
  center_ = std::move(center.value());
  for (const auto& name : names) {
    auto observer = center_->observe(name, [this](const std::string& n, const platform::notify::UserInfo& info) {
      std::string message;
      if (auto it = info.find("message"); it != info.end() && it->second.asText()) message = *it->second.asText();
      // The time is taken under the lock too, so the times in notices_ never run backwards.
      std::lock_guard lock(mutex_);
      notices_.push_back({n, message, std::chrono::steady_clock::now()});
    });
    ASSERT_TRUE(observer.ok()) << observer.error();
    observers_.push_back(std::move(observer.value()));
  }
}

std::vector<NoticeRecorder::Notice> NoticeRecorder::All() {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<NoticeRecorder::Notice> NoticeRecorder::Named(const std::string& name) {
  std::vector<Notice> out;
  // All() returns a copy, so moving out of it leaves the recorded notices intact.
  for (auto& n : All())
    if (n.name == name) out.push_back(std::move(n));
  return out;
}

}  // namespace qyx::e2e
