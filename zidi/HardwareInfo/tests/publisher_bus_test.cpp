// The publisher against a real private D-Bus bus: in process with a fake clock, and the test host
// as its own process answering a stand-in of the device service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zidi/HardwareInfo/HardwareInfo.h"
#include "zidi/HardwareInfo/NotificationNames.h"
#include "platform/notify/testing/private_bus.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fifo.h"
#include "tests/support/process.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace zidi {
namespace {

using platform::notify::DistributedCenter;
using platform::notify::UserInfo;

using namespace std::chrono_literals;

// Receives the four value notifications as the device service does.
class ServiceSide {
 public:
  explicit ServiceSide(DistributedCenter& center) {
    for (const auto& name : {eventHardwareCPUUsage(), eventHardwareCPUTemperature(), eventHardwareGPUUsage(),
                             eventHardwareRAMUsage()}) {
      auto observer = center.observe(name, [this](const std::string& posted, const UserInfo& userInfo) {
        std::lock_guard<std::mutex> guard(lock_);
        received_.emplace_back(posted, userInfo);
        changed_.notify_all();
      });
      EXPECT_TRUE(observer.ok());
      if (observer.ok()) observers_.push_back(std::move(observer.value()));
    }
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return received_.size() >= count; });
  }
  // How many posts of `name` arrived.
  std::size_t countOf(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    return countLocked(name);
  }
  bool waitForCountOf(const std::string& name, std::size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return countLocked(name) >= count; });
  }
  std::vector<std::pair<std::string, UserInfo>> received() const {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  std::size_t countLocked(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& [posted, userInfo] : received_) count += posted == name ? 1 : 0;
    return count;
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, UserInfo>> received_;
  std::vector<platform::notify::Observer> observers_;
};

// The test host in its own process group, ended with the group on every way out.
class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& root) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string path = HW_HOST, flag = "--root", folder = root.string();
    char* argv[] = {path.data(), flag.data(), folder.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~HostProcess() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Reads standard output until a line equal to `wanted` arrives.
  bool waitForLine(const std::string& wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line == wanted) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{out_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Sends SIGTERM and gives the exit status (-1 when it did not exit normally).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct PublisherBusTest : ::testing::Test {
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
    auto center = DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    service_ = std::move(center).value();
  }
  void TearDown() override {
    service_.reset();
    bus_.reset();
  }
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<DistributedCenter> service_;
};

TEST_F(PublisherBusTest, StartOverTheBusPostsTheFourValues) {
  testing::TempTree tree("linux_desktop");
  tree.write("proc/stat", "cpu  100 0 23 877 0 0 0 0\n");
  testing::LogCapture log;
  auto monitorCenter = DistributedCenter::Create();
  ASSERT_TRUE(monitorCenter.ok());
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  // The publisher's timer waits its period on the clock (its first tick comes at once).
  auto waitingWith = [&](std::chrono::milliseconds period) {
    return qyx::testing::WaitFor([&] {
      auto pauses = clock.Pauses();
      return clock.Sleepers() == 1 && !pauses.empty() && pauses.back() == period;
    });
  };
  MemoryDefaults defaults;
  Store store(defaults);
  auto smc = SMC::openConnection(tree.root());
  SystemKit system(tree.root());
  ServiceSide service(*service_);
  {
    HardwareInfo publisher({tree.root(), monitorCenter->get(), &clock, &store, smc.get(), &system,
                            [] { return std::optional<NvmlFunctions>(); }});
    ASSERT_TRUE(publisher.initialize());

    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int64_t{2000}}}));
    ASSERT_TRUE(log.waitFor("Start observing hw info, duration: 2000.0"));
    ASSERT_TRUE(waitingWith(1500ms));
    ASSERT_TRUE(service.waitFor(4));
    auto received = service.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].first, eventHardwareCPUUsage());
    EXPECT_EQ(received[0].second, (UserInfo{{"value", 0.123}}));
    EXPECT_EQ(received[1].first, eventHardwareCPUTemperature());
    EXPECT_EQ(received[1].second, (UserInfo{{"value", 52.0}}));
    EXPECT_EQ(received[2].first, eventHardwareGPUUsage());
    EXPECT_EQ(received[3].first, eventHardwareRAMUsage());
    EXPECT_EQ(received[3].second, (UserInfo{{"value", 0.75}}));

    EXPECT_TRUE(log.contains("Send to 'cpuusage', value: 0.12"));

    // A longer duration keeps the running timer; a shorter one replaces it.
    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int64_t{2500}}}));
    ASSERT_TRUE(log.waitFor("Start observing hw info, duration: 2500.0"));
    EXPECT_EQ(publisher.creentDuration(), 2000.0);
    EXPECT_TRUE(waitingWith(1500ms));
    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int64_t{800}}}));
    ASSERT_TRUE(log.waitFor("Start observing hw info, duration: 800.0"));
    EXPECT_TRUE(waitingWith(300ms));

    ASSERT_TRUE(service_->post(eventHardwareStopObserver()));
    ASSERT_TRUE(log.waitFor("Stop Hardware observer"));
    EXPECT_TRUE(qyx::testing::WaitFor([&] { return !publisher.timerRunning() && clock.Sleepers() == 0; }));

    // A start without a duration does nothing; the bus keeps the order, so once the next start
    // is seen the first has been handled.
    log.clear();
    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"interval", std::int64_t{2000}}}));
    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int64_t{3000}}}));
    ASSERT_TRUE(log.waitFor("Start observing hw info, duration: 3000.0"));
    EXPECT_TRUE(waitingWith(2500ms));
    EXPECT_EQ(log.messages().front(), "Start observing hw info, duration: 3000.0");
  }
}

TEST_F(PublisherBusTest, TestHostAnswersTheServiceFromItsOwnProcess) {
  testing::TempTree tree("linux_desktop");
  tree.write("proc/stat", "cpu  100 0 23 877 0 0 0 0\n");
  ServiceSide service(*service_);
  HostProcess host(tree.root());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.waitForLine("hardwareinfo-host ready"));
  // The device service's form of the request: a 32-bit integer duration.
  ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int32_t{2000}}}));
  ASSERT_TRUE(service.waitFor(4));
  auto received = service.received();
  EXPECT_EQ(received[0].first, eventHardwareCPUUsage());
  EXPECT_EQ(received[0].second, (UserInfo{{"value", 0.123}}));
  EXPECT_EQ(received[3].first, eventHardwareRAMUsage());
  EXPECT_EQ(received[3].second, (UserInfo{{"value", 0.75}}));
  ASSERT_TRUE(service_->post(eventHardwareStopObserver()));
  EXPECT_EQ(host.terminate(), 0);
}

// Reads the host's standard output until its ready line; false at its end or after the limit.
bool WaitForReady(qyx::testing::Process& host) {
  while (auto line = host.ReadLine(std::chrono::seconds(15))) {
    if (*line == "hardwareinfo-host ready") return true;
  }
  return false;
}

// An NVIDIA GPU of NVIDIA's own driver reports its utilisation through NVML, which the host opens
// at run time: here the stand-in library on the library path. The AMD GPU sleeps, so the posted
// mean is the NVIDIA GPU's.
TEST_F(PublisherBusTest, HostPostsTheUtilisationOfAnNvidiaGpuThroughNvml) {
  testing::TempTree tree("linux_desktop");
  tree.write("proc/stat", "cpu  100 0 23 877 0 0 0 0\n");
  tree.write("sys/class/drm/card0/device/power/runtime_status", "suspended\n");
  testing::AddNvidiaCard(tree, "unsupported");
  ServiceSide service(*service_);
  auto host = qyx::testing::Process::Start(
      {HW_HOST, "--root", tree.root().string()},
      qyx::testing::EnvironmentWith({std::string("LD_LIBRARY_PATH=") + HW_FAKE_NVML_DIR, "FAKE_NVML_BUSY=42"}),
      qyx::testing::Output::kCapture);
  ASSERT_TRUE(host);
  ASSERT_TRUE(WaitForReady(*host));
  ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int32_t{2000}}}));
  ASSERT_TRUE(service.waitFor(4));
  auto received = service.received();
  EXPECT_EQ(received[2].first, eventHardwareGPUUsage());
  EXPECT_EQ(received[2].second, (UserInfo{{"value", 0.42}}));
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(host->Wait(std::chrono::seconds(10)), std::optional<int>(0));
}

// The host stopped (SIGSTOP) for fifteen of its periods ticks once when it goes on (SIGCONT) and
// then once a period: the ticks it missed are not posted in a burst. Wall-clock bounds, so it runs
// in the plain tree only; a loaded machine only makes the ticks later, never closer together.
TEST_F(PublisherBusTest, HostStoppedAndContinuedPostsNoBurst) {
  testing::TempTree tree("linux_desktop");
  ServiceSide service(*service_);
  auto host = qyx::testing::Process::Start({HW_HOST, "--root", tree.root().string()}, std::nullopt,
                                           qyx::testing::Output::kCapture);
  ASSERT_TRUE(host);
  ASSERT_TRUE(WaitForReady(*host));
  ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int32_t{600}}}));  // every 100 ms
  ASSERT_TRUE(service.waitFor(4));
  ASSERT_EQ(::kill(host->pid(), SIGSTOP), 0);
  // The stall itself: fifteen periods pass while the host cannot run (posts it made before are
  // delivered meanwhile).
  std::this_thread::sleep_for(1500ms);
  const std::size_t before = service.countOf(eventHardwareCPUUsage());
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host->pid(), SIGCONT), 0);
  ASSERT_TRUE(service.waitForCountOf(eventHardwareCPUUsage(), before + 8));
  // Eight ticks a period apart take seven periods (700 ms); the fifteen missed ticks in a burst
  // would come within a few milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 400ms);
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(host->Wait(std::chrono::seconds(10)), std::optional<int>(0));
}

// A FIFO under the root is refused like any unreadable file: the host comes up and stops in order.
TEST_F(PublisherBusTest, HostWithAFifoUnderItsRootStartsAndStopsOnSigterm) {
  for (const char* relative : {"proc/stat", "proc/meminfo"}) {
    SCOPED_TRACE(relative);
    testing::TempTree tree("linux_desktop");
    tree.remove(relative);
    qyx::testing::Fifo fifo((tree.root() / relative).string());
    ASSERT_TRUE(fifo.ok());
    auto host = qyx::testing::Process::Start({HW_HOST, "--root", tree.root().string()}, std::nullopt,
                                             qyx::testing::Output::kCapture);
    ASSERT_TRUE(host);
    ASSERT_TRUE(WaitForReady(*host));
    ASSERT_TRUE(service_->post(eventHardwareStartObserver(), {{"duration", std::int32_t{2000}}}));
    ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
    EXPECT_EQ(host->Wait(std::chrono::seconds(10)), std::optional<int>(0));
  }
}

// While the host still sets up (here its session bus accepts the connection and never answers),
// SIGTERM ends it at once instead of waiting for the bus to give up.
TEST(HostSignals, SigtermEndsTheHostWhileItWaitsForTheBus) {
  qyx::testing::TempDir dir;
  const std::string socketPath = dir.path() + "/bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto host = qyx::testing::Process::Start({HW_HOST, "--root", dir.path()},
                                           qyx::testing::EnvironmentWith({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socketPath}),
                                           qyx::testing::Output::kCapture);
  ASSERT_TRUE(host);
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 15000), 1) << "the host never came to the bus";
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  auto status = host->Wait(std::chrono::seconds(5));
  EXPECT_TRUE(status.has_value()) << "SIGTERM did not end the host";
  EXPECT_NE(status, std::optional<int>(1)) << "it ended because the bus gave up, not because of the signal";
  ::close(connection);
  ::close(listener);
}

}  // namespace
}  // namespace zidi
