#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qyx-service/service/hotplug.h"
#include "qyx-service/service/notification.h"
#include "qyx-service/service/registry.h"
#include "qyx-service/utils/event_center.h"
#include "qyx/logger.h"
#include "sim_fixture.h"
#include "tests/support/captured_stderr.h"

namespace {

using testsupport::WaitFor;

struct Posted {
  std::string name;
  std::string message;
  bool operator==(const Posted&) const = default;
};

class HotplugTest : public testsupport::SimTest {
 protected:
  void SetUp() override {
    testsupport::SimTest::SetUp();
    registry_.SetCallbacks(
        [](const qyx::service::KeyEventData&) {},
        [this](const std::string& sn) { Record(cleaned_keyboards_, sn); },
        [this](const std::string& sn) { Record(cleaned_mice_, sn); });
    qyx::service::Monitor::Options options;
    options.settle = std::chrono::milliseconds(10);
    options.factory = qyx::service::DefaultTransportFactory(clock_);
    options.post = [this](const std::string& name, const std::string& message) {
      std::lock_guard lock(mutex_);
      posted_.push_back({name, message});
    };
    options.unload_profile = [this](const std::string& sn) { Record(unloaded_, sn); };
    monitor_ = std::make_unique<qyx::service::Monitor>(registry_, options);
  }
  void TearDown() override {
    monitor_.reset();
    testsupport::SimTest::TearDown();
  }

  void Record(std::vector<std::string>& to, const std::string& sn) {
    std::lock_guard lock(mutex_);
    to.push_back(sn);
  }
  std::vector<Posted> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> get(const std::vector<std::string>& v) {
    std::lock_guard lock(mutex_);
    return v;
  }
  bool Registered(const std::string& key) {
    auto lock = registry_.Lock();
    return registry_.Find(lock, key) != nullptr;
  }

  qyx::service::Registry registry_;
  std::unique_ptr<qyx::service::Monitor> monitor_;
  std::mutex mutex_;  // guards the records below
  std::vector<Posted> posted_;
  std::vector<std::string> cleaned_keyboards_;
  std::vector<std::string> cleaned_mice_;
  std::vector<std::string> unloaded_;
};

TEST_F(HotplugTest, PlugAndUnplugAnnounceTheDeviceWithItsRecord) {
  ASSERT_TRUE(monitor_->StartMonitor(world().HotplugSource()).ok());
  const std::string id = world().Plug(devsim::UsbKeyboard(6787, "KB0000000001"));
  ASSERT_TRUE(WaitFor([&] { return posted().size() == 1; }));
  EXPECT_EQ(posted()[0], (Posted{"com.vesk.qyx.event.device.connected",
                                 R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})"}));
  EXPECT_TRUE(Registered("KB00000000016787"));

  ASSERT_TRUE(world().Unplug(id).ok());
  ASSERT_TRUE(WaitFor([&] { return posted().size() == 2; }));
  EXPECT_EQ(posted()[1], (Posted{"com.vesk.qyx.event.device.disconnected",
                                 R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})"}));
  EXPECT_FALSE(Registered("KB00000000016787"));
  EXPECT_EQ(get(cleaned_keyboards_), std::vector<std::string>{"KB0000000001"});
  EXPECT_TRUE(get(cleaned_mice_).empty());
  EXPECT_EQ(get(unloaded_), std::vector<std::string>{"KB0000000001"});
}

TEST_F(HotplugTest, DevicesAlreadyPresentAreAnnouncedAtStart) {
  world().Plug(devsim::UsbMouse(6802, "MS0000000001"));
  ASSERT_TRUE(monitor_->StartMonitor(world().HotplugSource()).ok());
  ASSERT_TRUE(WaitFor([&] { return posted().size() == 1; }));
  EXPECT_EQ(posted()[0].message, R"({"vidpid":"0B051A92","deviceSN":"MS0000000001","connection_type":"usb"})");
  // Unplugging a mouse runs the mouse clean-up.
  monitor_->OnDeviceDisconnected(6802, "MS0000000001", "USB");
  EXPECT_EQ(get(cleaned_mice_), std::vector<std::string>{"MS0000000001"});
  EXPECT_TRUE(get(cleaned_keyboards_).empty());
}

TEST_F(HotplugTest, OtherVendorsProduceNothing) {
  ASSERT_TRUE(monitor_->StartMonitor(world().HotplugSource()).ok());
  auto layout = devsim::UsbKeyboard(6787, "OTHER0000001");
  layout.vendor_id = 0x046D;
  world().Plug(layout);
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000002"));
  // Arrivals are handled in order, so once ours is announced the other has been passed over.
  ASSERT_TRUE(WaitFor([&] { return !posted().empty(); }));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_NE(posted()[0].message.find("KB0000000002"), std::string::npos);
  EXPECT_EQ(log_->Count("HIDDevice OTHER0000001"), 0);
}

// A source that reports a fixed list of interfaces as present at start, then removes them.
class ListSource : public platform::hotplug::Source {
 public:
  explicit ListSource(std::vector<platform::hotplug::HidInterface> present) : present_(std::move(present)) {}
  qyx::Status Start(Added added, Removed removed) override {
    for (const auto& i : present_) added(i);
    for (const auto& i : present_) removed(i);
    return {};
  }
  void Stop() override {}

 private:
  std::vector<platform::hotplug::HidInterface> present_;
};

TEST_F(HotplugTest, OnlyTheMakersConsumerControlInterfacesReachTheMonitor) {
  struct Case {
    uint16_t vendor;
    uint16_t usage_page;
    uint16_t usage;
    int bus_type;
    const char* want;  // the monitor's first line for the arrival, or "" for none
  };
  const Case cases[] = {
      {0x0B05, 0x0C, 0x01, 1, "HIDDevice S 04d2 USB connected"},
      {0x0B05, 0x0C, 0x01, 2, "HIDDevice S 04d2 Bluetooth connected"},
      {0x0B05, 0x0C, 0x01, 0, "HIDDevice S 04d2 Unknown connected"},
      {0x046D, 0x0C, 0x01, 1, ""},
      {0x0B05, 0x01, 0x06, 1, ""},
      {0x0B05, 0xFF00, 0x01, 1, ""},
      {0x0B05, 0x0C, 0x02, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.vendor) + " " + std::to_string(c.usage_page) + " " + std::to_string(c.usage) + " " +
                 std::to_string(c.bus_type));
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    platform::hotplug::HidInterface iface;
    iface.vendor_id = c.vendor;
    iface.product_id = 1234;  // not in the catalogue: nothing is opened
    iface.serial_number = "S";
    iface.usage_page = c.usage_page;
    iface.usage = c.usage;
    iface.bus_type = c.bus_type;
    qyx::service::Monitor monitor(registry_, qyx::service::Monitor::Options{});
    ASSERT_TRUE(monitor.StartMonitor(std::make_unique<ListSource>(std::vector{iface})).ok());
    monitor.Stop();  // runs every removal handed over
    const bool ours = *c.want != '\0';
    if (ours) {
      EXPECT_EQ(log_->Count(c.want), 1);
    }
    EXPECT_EQ(log_->Count("Unsupported HIDDevice S 04d2"), ours ? 1 : 0);
    // The removal reaches the monitor exactly when the arrival did.
    EXPECT_EQ(log_->Count("OnDeviceDisconnected: Removing device: S1234"), ours ? 1 : 0);
  }
}

TEST_F(HotplugTest, RefusedArrivalsRegisterAndPostNothing) {
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000003"));
  struct Case {
    uint16_t pid;
    const char* sn;
    const char* transport;
    const char* log;
  };
  const Case cases[] = {
      {1234, "X1", "USB", "Unsupported HIDDevice X1 04d2"},
      {6976, "X2", "Unknown", "Unsupported bus type: Unknown"},
      {6787, "NOSUCHSERIAL", "USB", "Failed to open HIDDevice NOSUCHSERIAL: "},
  };
  for (const auto& c : cases) {
    monitor_->OnDeviceConnected(c.pid, c.sn, c.transport);
    EXPECT_EQ(log_->Count(c.log), 1) << c.log;
    EXPECT_FALSE(Registered(qyx::service::DeviceKey(c.sn, c.pid))) << c.log;
  }
  EXPECT_TRUE(posted().empty());
  // The open failure still logs the unlock line; the unsupported product never takes the lock.
  EXPECT_EQ(log_->Count("HIDDevice X1 04d2 USB connected done (unlock)"), 0);
  EXPECT_EQ(log_->Count("HIDDevice NOSUCHSERIAL 1a83 USB connected done (unlock)"), 1);
}

TEST_F(HotplugTest, ProfileStaysLoadedWhileAnotherLinkHasTheSerial) {
  world().Plug(devsim::UsbKeyboard(6787, "SAMESERIAL01"));
  world().Plug(devsim::UsbKeyboard(7204, "SAMESERIAL01"));
  monitor_->OnDeviceConnected(6787, "SAMESERIAL01", "USB");
  monitor_->OnDeviceConnected(7204, "SAMESERIAL01", "USB");
  monitor_->OnDeviceDisconnected(6787, "SAMESERIAL01", "USB");
  EXPECT_TRUE(get(unloaded_).empty());
  EXPECT_EQ(get(cleaned_keyboards_), std::vector<std::string>{"SAMESERIAL01"});
  monitor_->OnDeviceDisconnected(7204, "SAMESERIAL01", "USB");
  EXPECT_EQ(get(unloaded_), std::vector<std::string>{"SAMESERIAL01"});
}

TEST_F(HotplugTest, CatalogueAndTransportTextChooseTheTransport) {
  struct Case {
    uint16_t pid;
    const char* transport;
    std::optional<qyx::service::TransportKind> want;
  };
  using K = qyx::service::TransportKind;
  const Case cases[] = {
      {6789, "USB", K::kVorn},          {6862, "Unknown", K::kVorn},   {6976, "USB", K::kUSB},
      {6787, "USB", K::kUSB},           {6791, "Bluetooth", K::kBluetooth}, {6976, "Unknown", std::nullopt},
      {6802, "Bluetooth Low Energy", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<qyx::service::TransportKind> asked;
    qyx::service::Monitor::Options options;
    options.settle = std::chrono::milliseconds(0);
    options.factory = [&](qyx::service::TransportKind kind) -> std::shared_ptr<qyx::service::HIDDeviceInterface> {
      asked = kind;
      return nullptr;
    };
    qyx::service::Monitor monitor(registry_, options);
    monitor.OnDeviceConnected(c.pid, "S", c.transport);
    EXPECT_EQ(asked, c.want) << c.pid << " " << c.transport;
  }
}

// A transport whose open needs a few descriptors of its own first, as opening a device's nodes does.
class NodeTransport : public qyx::service::HIDDeviceInterface {
 public:
  static constexpr int kDescriptors = 8;
  explicit NodeTransport(std::shared_ptr<qyx::service::HIDDeviceInterface> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  std::vector<std::shared_ptr<qyx::service::DeviceInterface>> GetDevices() override { return inner_->GetDevices(); }
  qyx::Status Open(uint16_t product_id, const std::string& serial_number) override {
    std::vector<int> fds;
    std::string failed;
    while (fds.size() < kDescriptors && failed.empty()) {
      const int fd = eventfd(0, EFD_CLOEXEC);
      if (fd < 0) failed = std::string("open: ") + std::strerror(errno);
      if (fd >= 0) fds.push_back(fd);
    }
    for (const int fd : fds) close(fd);
    if (!failed.empty()) return qyx::Error{failed};
    return inner_->Open(product_id, serial_number);
  }

 private:
  std::shared_ptr<qyx::service::HIDDeviceInterface> inner_;
};

// Takes every descriptor this process may still open but a few (under a soft limit lowered for
// the purpose; the sanitizers' memory checks need a pipe), and gives them back on destruction.
class DescriptorHog {
 public:
  DescriptorHog() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < 4 && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorHog() {
    for (const int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// An arrival whose open failed for want of descriptors is opened once descriptors are free
// again; it used to be dropped for good.
TEST_F(HotplugTest, AnArrivalShortOfDescriptorsOpensOnceTheyAreFree) {
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000011"));
  qyx::service::Monitor::Options options;
  options.settle = std::chrono::milliseconds(0);
  options.factory = [this](qyx::service::TransportKind kind) -> std::shared_ptr<qyx::service::HIDDeviceInterface> {
    return std::make_shared<NodeTransport>(qyx::service::DefaultTransportFactory(clock_)(kind));
  };
  options.post = [this](const std::string& name, const std::string& message) {
    std::lock_guard lock(mutex_);
    posted_.push_back({name, message});
  };
  qyx::service::Monitor monitor(registry_, options);
  // The undefined-behaviour checker checks a virtual call's object the first time it sees its
  // type, through a pipe; the log writer's first call to the sink is made here, while descriptors
  // are plentiful, so the writer does not make it while the hog holds them.
  QLOG_INFO("descriptors are about to run short");
  qyx::log::Flush();
  {
    const DescriptorHog hog;
    monitor.OnDeviceConnected(6787, "KB0000000011", "USB");
    EXPECT_FALSE(Registered("KB00000000116787"));
  }
  EXPECT_TRUE(WaitFor([&] { return Registered("KB00000000116787"); }, std::chrono::milliseconds(2000)));
  EXPECT_EQ(log_->Count("Failed to open HIDDevice KB0000000011: open: Too many open files"), 1);
  // One that fails for another reason is not tried again.
  monitor.OnDeviceConnected(6787, "KB0000000012", "USB");
  EXPECT_FALSE(WaitFor([&] { return log_->Count("Failed to open HIDDevice KB0000000012") > 1; },
                       std::chrono::milliseconds(600)));
}

TEST_F(HotplugTest, SecondArrivalReplacesAndSecondRemovalFindsNothing) {
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000004"));
  monitor_->OnDeviceConnected(6787, "KB0000000004", "USB");
  std::shared_ptr<qyx::service::HIDDeviceInterface> first;
  {
    auto lock = registry_.Lock();
    first = registry_.Find(lock, "KB00000000046787");
  }
  ASSERT_TRUE(first);
  monitor_->OnDeviceConnected(6787, "KB0000000004", "USB");
  {
    auto lock = registry_.Lock();
    EXPECT_NE(registry_.Find(lock, "KB00000000046787"), first);
  }
  EXPECT_EQ(posted().size(), 2u);
  monitor_->OnDeviceDisconnected(6787, "KB0000000004", "USB");
  monitor_->OnDeviceDisconnected(6787, "KB0000000004", "USB");
  EXPECT_EQ(log_->Count("HIDDevice KB0000000004 1a83 USB NotFound"), 1);
  EXPECT_EQ(posted().size(), 3u);
}

TEST_F(HotplugTest, StopEndsAPendingSettleWaitAtOnce) {
  qyx::service::Monitor::Options options;
  options.settle = std::chrono::seconds(30);
  options.post = [](const std::string&, const std::string&) {};
  qyx::service::Monitor slow(registry_, options);
  ASSERT_TRUE(slow.StartMonitor(world().HotplugSource()).ok());
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000005"));
  ASSERT_TRUE(WaitFor([&] { return log_->Count("HIDDevice KB0000000005 1a83 USB connected") == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(Registered("KB00000000056787"));
}

// Opening a device (its booster and serial queries) runs outside the registry lock and under no
// lock another device's exchanges need.
TEST_F(HotplugTest, ASilentSerialQueryHoldsUpNoListingOrOtherDevice) {
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000010"));
  monitor_->OnDeviceConnected(6787, "KB0000000010", "USB");
  const std::string slow = world().Plug(devsim::UsbMouse(6802, "MS0000000010"));
  devsim::Rule silent;
  silent.prefix = {0x12, 0x12};
  silent.action = devsim::Rule::Action::kSilence;
  ASSERT_TRUE(world().AddRule(slow, silent).ok());
  std::atomic<bool> arrived{false};
  auto arrival = std::async(std::launch::async, [&] {
    monitor_->OnDeviceConnected(6802, "MS0000000010", "USB");
    arrived = true;
  });
  const auto serial_queries = [&] {
    const auto writes = world().Writes();
    return std::count_if(writes.begin(), writes.end(), [](const auto& w) {
      return w.data.size() >= 2 && w.data[0] == 0x12 && w.data[1] == 0x12;
    });
  };
  ASSERT_TRUE(WaitFor([&] { return serial_queries() > 0; }));
  // The mouse now waits for the answer to its first serial query.
  struct Probe {
    size_t listed = 0;
    std::optional<qyx::service::Bytes> reply;
    bool mouse_still_waiting = false;
  };
  auto probe = std::async(std::launch::async, [&] {
    Probe p;
    p.listed = registry_.GetConnectedList().size();
    p.reply = registry_.SendCommand("6787", "KB0000000010", testsupport::Report({0x51, 0x20}));
    // Held up, the probe would be answered only once the silent query gave up: after the mouse
    // was opened or tried again.
    p.mouse_still_waiting = !arrived && serial_queries() == 1;
    return p;
  });
  const bool answered = probe.wait_for(qyx::testing::kDefaultWait) == std::future_status::ready;
  ASSERT_TRUE(world().Unplug(slow).ok());  // ends the silent wait; the other tries fail at once
  arrival.get();
  ASSERT_TRUE(answered);
  const Probe p = probe.get();
  EXPECT_EQ(p.listed, 1u);
  EXPECT_EQ(p.reply, testsupport::Report({0x51, 0x20}));
  EXPECT_TRUE(p.mouse_still_waiting);
}

devsim::Rule Silence(std::vector<uint8_t> prefix) {
  devsim::Rule rule;
  rule.prefix = std::move(prefix);
  rule.action = devsim::Rule::Action::kSilence;
  return rule;
}

bool Wrote(const std::string& path_prefix, std::initializer_list<uint8_t> head) {
  for (const auto& w : devsim::World::Instance().Writes()) {
    if (w.path.rfind(path_prefix, 0) == 0 && w.data.size() >= head.size() &&
        std::equal(head.begin(), head.end(), w.data.begin()))
      return true;
  }
  return false;
}

std::string Serial(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "KB%010d", i);
  return text;
}

// A keyboard whose serial query never answers is opened on a task of its own: the arrivals after
// it are registered and announced while it still waits.
TEST_F(HotplugTest, ASilentArrivalHoldsUpNoOtherArrival) {
  ASSERT_TRUE(monitor_->StartMonitor(world().HotplugSource()).ok());
  const std::string silent = world().Plug(devsim::UsbKeyboard(6787, "SILENT000001"));
  ASSERT_TRUE(world().AddRule(silent, Silence({0x12, 0x14})).ok());
  ASSERT_TRUE(WaitFor([&] { return Wrote("sim:" + silent + ":", {0x12, 0x14}); }));
  for (int i = 1; i <= 3; ++i) world().Plug(devsim::UsbKeyboard(6787, Serial(i)));
  ASSERT_TRUE(WaitFor([&] { return posted().size() == 3; }));
  for (const auto& p : posted()) EXPECT_EQ(p.message.find("SILENT"), std::string::npos) << p.message;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Registered(Serial(i) + "6787")) << i;
  EXPECT_FALSE(Registered("SILENT0000016787"));
}

// The work of one device stays in order even while it is slow: a removal that comes while its
// arrival still opens is handled after it, so the device is announced and then let go, never
// left in the map.
TEST_F(HotplugTest, ARemovalDuringASlowOpenComesAfterTheArrival) {
  ASSERT_TRUE(monitor_->StartMonitor(world().HotplugSource()).ok());
  const std::string id = world().Plug(devsim::UsbKeyboard(6787, "SLOW00000001"));
  devsim::Rule slow;
  slow.prefix = {0x12, 0x14};
  slow.action = devsim::Rule::Action::kDelay;
  slow.delay = std::chrono::milliseconds(300);
  ASSERT_TRUE(world().AddRule(id, slow).ok());
  ASSERT_TRUE(WaitFor([&] { return Wrote("sim:" + id + ":", {0x12, 0x14}); }));
  ASSERT_TRUE(world().Unplug(id).ok());
  ASSERT_TRUE(WaitFor([&] { return log_->Count("HIDDevice SLOW00000001 1a83 USB disconnected done (unlock)") == 1; }));
  const std::vector<Posted> all = posted();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "com.vesk.qyx.event.device.connected");
  EXPECT_EQ(all[1].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_FALSE(Registered("SLOW000000016787"));
}

// A stop does not wait out a device that never answers its first queries: the device is closed,
// its remaining queries fail at once, and it is left out of the map and not announced.
TEST_F(HotplugTest, StopClosesADeviceThatIsStillOpening) {
  qyx::service::Monitor::Options options;
  options.settle = std::chrono::milliseconds(0);
  options.factory = qyx::service::DefaultTransportFactory(clock_);
  options.post = [this](const std::string& name, const std::string& message) {
    std::lock_guard lock(mutex_);
    posted_.push_back({name, message});
  };
  auto monitor = std::make_unique<qyx::service::Monitor>(registry_, options);
  ASSERT_TRUE(monitor->StartMonitor(world().HotplugSource()).ok());
  const std::string silent = world().Plug(devsim::UsbKeyboard(6787, "SILENT000002"));
  ASSERT_TRUE(world().AddRule(silent, Silence({0x12, 0x14})).ok());
  ASSERT_TRUE(WaitFor([&] { return Wrote("sim:" + silent + ":", {0x12, 0x14}); }));
  auto stopped = std::async(std::launch::async, [&] { monitor->Stop(); });
  // At most the rest of the one reply wait in progress (5 s): hidapi cannot wake a blocked read.
  // Without the close the stop would wait out 20 silent tries of 5 s each.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  stopped.get();
  EXPECT_FALSE(Registered("SILENT0000026787"));
  EXPECT_TRUE(posted().empty());
}

// Log messages that end with `tail`.
int CountEndingWith(testsupport::CapturedLog& log, const std::string& tail) {
  int n = 0;
  for (const auto& m : log.Messages())
    if (m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) ++n;
  return n;
}

// Lines the logger dropped because its queue was full: it says how many on standard error, in a
// line of its own that no sink sees.
int DroppedLines(const qyx::testing::CapturedStderr& err) {
  const std::string tail = " lines dropped (queue full)\n";
  std::istringstream text(err.Text());
  int n = 0;
  for (std::string line; std::getline(text, line);) {
    line += '\n';
    if (line.rfind("log: ", 0) == 0 && line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      n += std::atoi(line.c_str() + 5);
  }
  return n;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thousand devices plugged and pulled at once: each arrival waits out its settle time without a
// thread of its own, and the arrivals and removals run on the monitor's small pool.
TEST_F(HotplugTest, AThousandArrivalsStayUnderThirtyTwoThreads) {
  constexpr int kDevices = 1000;
  qyx::service::Monitor::Options options;
  options.settle = std::chrono::milliseconds(1000);
  options.factory = qyx::service::DefaultTransportFactory(clock_);
  options.post = [](const std::string&, const std::string&) {};
  qyx::service::Monitor monitor(registry_, options);
  ASSERT_TRUE(monitor.StartMonitor(world().HotplugSource()).ok());
  const qyx::testing::CapturedStderr err;
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = world().Plug(devsim::UsbKeyboard(6787, Serial(100 + i)));
    ASSERT_TRUE(world().Unplug(id).ok());
  }
  const bool all_handled = WaitFor(
      [&] {
        // On a loaded machine the logger may drop lines: those count as seen.
        const int seen = CountEndingWith(*log_, " 1a83 USB connected done (unlock)") +
                         CountEndingWith(*log_, " 1a83 USB disconnected done (unlock)");
        return seen >= 2 * kDevices || seen + DroppedLines(err) >= 2 * kDevices;
      },
      std::chrono::seconds(180));
  done = true;
  sampler.join();
  ASSERT_TRUE(all_handled) << CountEndingWith(*log_, " 1a83 USB connected done (unlock)") << " arrivals, "
                           << CountEndingWith(*log_, " 1a83 USB disconnected done (unlock)") << " removals, "
                           << DroppedLines(err) << " lines dropped";
  RecordProperty("most_threads", static_cast<int>(most.load()));
  RecordProperty("dropped_lines", DroppedLines(err));
  EXPECT_LT(most.load(), 32u);
  monitor.Stop();
  EXPECT_TRUE(posted().empty());
}

// The disconnect path asks no device anything while it holds the registry lock: a registered
// receiver whose serial number is still empty (its keyboard is away) and that no longer answers
// does not hold up the removal of another device.
TEST_F(HotplugTest, RemovalAsksNoOtherDeviceForItsSerial) {
  const std::string receiver = world().Plug(devsim::KeyboardReceiver(6789, ""));
  monitor_->OnDeviceConnected(6789, "", "USB");
  ASSERT_TRUE(Registered("6789"));
  ASSERT_TRUE(world().AddRule(receiver, Silence({0x12, 0x03})).ok());
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000020"));
  monitor_->OnDeviceConnected(6787, "KB0000000020", "USB");
  ASSERT_TRUE(Registered("KB00000000206787"));
  world().ClearWrites();
  auto removed = std::async(std::launch::async, [&] { monitor_->OnDeviceDisconnected(6787, "KB0000000020", "USB"); });
  // A status query to the silent receiver would take its 5 s reply time-out.
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  removed.get();
  EXPECT_FALSE(Wrote("sim:" + receiver + ":", {}));
  EXPECT_EQ(get(unloaded_), std::vector<std::string>{"KB0000000020"});
  EXPECT_TRUE(Registered("6789"));
}

// A life that ends closes its devices and tells the listeners, which hear of them again from the
// next life.
TEST_F(HotplugTest, StopAnnouncesEveryDeviceItCloses) {
  world().Plug(devsim::UsbKeyboard(6787, "KB0000000011"));
  world().Plug(devsim::UsbMouse(6802, "MS0000000011"));
  monitor_->OnDeviceConnected(6787, "KB0000000011", "USB");
  monitor_->OnDeviceConnected(6802, "MS0000000011", "USB");
  ASSERT_EQ(posted().size(), 2u);
  monitor_->Stop();
  EXPECT_FALSE(Registered("KB00000000116787"));
  EXPECT_FALSE(Registered("MS00000000116802"));
  const std::vector<Posted> all = posted();
  std::vector<Posted> gone(all.begin() + 2, all.end());
  std::sort(gone.begin(), gone.end(), [](const Posted& a, const Posted& b) { return a.message < b.message; });
  EXPECT_EQ(gone, (std::vector<Posted>{
                      {"com.vesk.qyx.event.device.disconnected",
                       R"({"vidpid":"0B051A83","deviceSN":"KB0000000011","connection_type":"usb"})"},
                      {"com.vesk.qyx.event.device.disconnected",
                       R"({"vidpid":"0B051A92","deviceSN":"MS0000000011","connection_type":"usb"})"},
                  }));
  monitor_->Stop();  // nothing left to announce
  EXPECT_EQ(posted().size(), 4u);
}

TEST(PostNotificationTest, PostsTheMessageAsUserInfo) {
  auto center = std::make_shared<platform::notify::FakeCenter>();
  qyx::utils::SetEventCenter(center);
  PostNotification("com.vesk.qyx.event.device.connected", R"({"vidpid":"0B051A83"})");
  PostNotification("com.vesk.qyx.event.device.disconnected", nullptr);
  qyx::utils::SetEventCenter(nullptr);
  using P = platform::notify::FakeCenter::Posted;
  EXPECT_EQ(center->posts(),
            (std::vector<P>{{"com.vesk.qyx.event.device.connected", {{"message", R"({"vidpid":"0B051A83"})"}}},
                            {"com.vesk.qyx.event.device.disconnected", {{"message", ""}}}}));
}

class MessageDevice : public qyx::service::DeviceInterface {
 public:
  MessageDevice(uint16_t pid, std::string sn, std::string dongle, std::string type)
      : pid_(pid), sn_(std::move(sn)), dongle_(std::move(dongle)), type_(std::move(type)) {}
  qyx::service::ConnectionType GetConnectionType() override { return type_; }
  bool GetDeviceIsWithBooster() override { return false; }
  std::string GetDongleSerialNumber() override { return dongle_; }
  std::string GetIdentifier() override { return ""; }
  std::string GetName() override { return "name"; }
  uint16_t GetProductID() override { return pid_; }
  std::string GetSerialNumber() override { return sn_; }
  std::string CurrentSerialNumber() override { return sn_; }
  uint16_t GetVendorID() override { return 0x0B05; }
  bool IsConnected() override { return true; }
  qyx::Result<qyx::service::Bytes> Read(int) override { return qyx::service::Bytes{}; }
  void RefreshSerialNumber() override {}
  void StartEventHandler(qyx::service::EventHandler) override {}
  qyx::Status Write(const qyx::service::Bytes&) override { return {}; }
  qyx::Result<qyx::service::Bytes> WriteAndRead(const qyx::service::Bytes&, int) override { return qyx::service::Bytes{}; }

 private:
  uint16_t pid_;
  std::string sn_, dongle_, type_;
};

TEST(DeviceMessageTest, WritesTheNotificationRecord) {
  struct Case {
    MessageDevice device;
    const char* want;
  };
  Case cases[] = {
      {{6787, "KB0000000001", "", "usb"}, R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})"},
      {{6789, "KQ20DEVICE01", "DONGLE000001", "vorn"},
       R"({"vidpid":"0B051A85","dongleSN":"DONGLE000001","deviceSN":"KQ20DEVICE01","connection_type":"vorn"})"},
      {{6976, "", "", ""}, R"({"vidpid":"0B051B40"})"},
  };
  for (auto& c : cases) EXPECT_EQ(qyx::service::DeviceMessage(c.device), c.want);
}

TEST(DeviceMessageTest, TransportTextFollowsTheBus) {
  EXPECT_EQ(qyx::service::TransportText(1), "USB");
  EXPECT_EQ(qyx::service::TransportText(2), "Bluetooth");
  EXPECT_EQ(qyx::service::TransportText(0), "Unknown");
  EXPECT_EQ(qyx::service::TransportText(3), "Unknown");
}

}  // namespace
