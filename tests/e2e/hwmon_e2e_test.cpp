// The keyboard's activity display end to end: on a private session bus, the real device service
// drives a simulated keyboard, and the hardware monitor's test host reads fixture /proc and /sys
// trees. The web user interface's request to POST /event/start makes the service ask the monitor
// for values (startobserver); the monitor answers with the four values, and the service writes
// them into the keyboard's activity report.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/hex.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qyx::testing::DevsimCall;
using platform::notify::UserInfo;
using qyx::testing::Bytes;
using qyx::testing::Process;
using qyx::testing::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLimit{20};

const char* const kStart = "com.vesk.qyx.event.hardware.startobserver";
const char* const kStop = "com.vesk.qyx.event.hardware.stopobserver";
const char* const kCPUUsage = "com.vesk.qyx.event.hardware.cpuusage";
const char* const kCPUTemperature = "com.vesk.qyx.event.hardware.cputemperature";
const char* const kGPUUsage = "com.vesk.qyx.event.hardware.gpuusage";
const char* const kRAMUsage = "com.vesk.qyx.event.hardware.ramusage";

// Every notification of the monitor's exchange on the bus, in the order the bus delivered them.
class BusRecorder {
 public:
  explicit BusRecorder(platform::notify::DistributedCenter& center) {
    for (const char* name : {kStart, kStop, kCPUUsage, kCPUTemperature, kGPUUsage, kRAMUsage}) {
      auto observer = center.observe(name, [this](const std::string& posted, const UserInfo& info) {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(posted, info);
      });
      EXPECT_TRUE(observer.ok()) << observer.error();
      if (observer.ok()) observers_.push_back(std::move(observer.value()));
    }
  }
  std::vector<std::pair<std::string, UserInfo>> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The index of the first notification named `name` at or after `from`.
  std::optional<size_t> Find(const std::string& name, size_t from = 0) {
    auto seen = Seen();
    for (size_t i = from; i < seen.size(); ++i) {
      if (seen[i].first == name) return i;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;  // guards seen_
  std::vector<std::pair<std::string, UserInfo>> seen_;
  std::vector<platform::notify::Observer> observers_;  // last member: removed first
};

class HardwareMonitorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    auto center = platform::notify::DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    center_ = std::move(center.value());
    recorder_ = std::make_unique<BusRecorder>(*center_);

    // A serial of our own: a service of a parallel test is never mistaken for ours.
    std::mt19937_64 rng(std::random_device{}());
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(rng() % 10000000000ULL));
    serial_ = std::string("KB") + digits;
    socket_ = dir_.path() + "/devsim.sock";
    fs::create_directories(dir_.path() + "/data");
  }

  void TearDown() override {
    // Every program's group ends before the bus it talks on.
    service_.reset();
    monitor_.reset();
    devsim_.reset();
    recorder_.reset();
    center_.reset();
    bus_.reset();
  }

  // The test's environment (with the private bus) and a private home, data folder and simulator.
  std::vector<std::string> ChildEnv() const {
    const std::vector<std::string> own = {"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.path() + "/data",
                                          "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                          "VESK_DEVICE_SIMULATOR=" + socket_, "TZ=UTC"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : own) replaced = replaced || o.compare(0, key.size(), key) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), own.begin(), own.end());
    return env;
  }

  // The fixture tree of a desktop, with CPU and memory figures whose values the test knows:
  // 0.123 of the CPU ticks since boot were busy; (16384000 - 4096000) / 16384000 = 0.75 of the
  // memory is in use. The tree's GPU is 37 % busy and its CPU package sensor reads 52 degrees.
  std::string HardwareRoot() {
    const fs::path root = fs::path(dir_.path()) / "hardware";
    fs::copy(fs::path(HW_FIXTURES) / "linux_desktop", root, fs::copy_options::recursive);
    qyx::testing::WriteFile((root / "proc/stat").string(), "cpu  100 0 23 877 0 0 0 0\nbtime 1765958400\n");
    qyx::testing::WriteFile((root / "proc/meminfo").string(),
                            "MemTotal:       16384000 kB\n"
                            "MemFree:         1024000 kB\n"
                            "MemAvailable:    4096000 kB\n"
                            "Buffers:          100000 kB\n"
                            "Cached:          2000000 kB\n");
    return root.string();
  }

  // Starts a program with ChildEnv() in a process group of its own, kept in `slot`.
  bool Launch(std::optional<Process>& slot, const std::vector<std::string>& argv,
              qyx::testing::Output output = qyx::testing::Output::kInherit) {
    auto started = Process::Start(argv, ChildEnv(), output);
    if (!started) return false;
    slot.emplace(std::move(*started));
    return true;
  }

  void StartDevsim() {
    qyx::testing::WriteFile(dir_.path() + "/scenario.json",
                            json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", serial_}}}).dump());
    ASSERT_TRUE(Launch(devsim_, {DEVSIM_BIN, "--control", socket_, "--scenario", dir_.path() + "/scenario.json"}));
    ASSERT_TRUE(qyx::testing::WaitForDevsim(socket_, kLimit));
  }

  void StartMonitor() {
    ASSERT_TRUE(Launch(monitor_, {HW_HOST, "--root", HardwareRoot()}, qyx::testing::Output::kCapture));
    // Its log lines come first on the same output.
    std::optional<std::string> line;
    while ((line = monitor_->ReadLine(kLimit)) && *line != "hardwareinfo-host ready") {
    }
    ASSERT_TRUE(line) << "the monitor never became ready";
  }

  // Starts the service (its log on the test's output) and waits until it lists the simulated
  // keyboard on the port it wrote.
  void StartService() {
    ASSERT_TRUE(Launch(service_, {QYX_SERVICE_BIN}));
    const std::string config = dir_.path() + "/data/VESK/config.json";
    port_ = qyx::testing::WaitForServicePort(
        *service_, config,
        [&](int port) {
          httplib::Client client("127.0.0.1", port);
          client.set_connection_timeout(std::chrono::milliseconds(200));
          client.set_read_timeout(std::chrono::milliseconds(500));
          auto res = client.Get("/device/list");
          return res && res->status == 200 && res->body.find(serial_) != std::string::npos;
        },
        kLimit);
    ASSERT_GT(port_, 0) << "the service never listed the simulated keyboard";
  }

  httplib::Result Post(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path, body.dump(), "application/json");
  }

  // The activity reports (first byte 0x66) written to the keyboard so far, as hex texts without
  // hid_write's leading report id. Asks the simulator at most every 50 ms.
  std::vector<std::string> ActivityReports() {
    if (Clock::now() - asked_ < std::chrono::milliseconds(50)) return reports_;
    asked_ = Clock::now();
    const json answer = DevsimCall(socket_, {{"cmd", "writes"}});
    std::vector<std::string> out;
    for (const auto& w : answer.value("writes", json::array())) {
      auto data = qyx::testing::ParseHex(w.value("data", ""));
      if (!data) continue;
      if (data->size() == 65 && (*data)[0] == 0) data->erase(data->begin());
      if (!data->empty() && (*data)[0] == 0x66) out.push_back(qyx::testing::Hex(*data));
    }
    reports_ = out;
    return out;
  }

  qyx::testing::TempDir dir_{"hwmon-e2e"};
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<platform::notify::DistributedCenter> center_;
  std::unique_ptr<BusRecorder> recorder_;
  std::string serial_;
  std::string socket_;
  std::optional<Process> devsim_;
  std::optional<Process> monitor_;
  std::optional<Process> service_;
  int port_ = 0;
  Clock::time_point asked_{};
  std::vector<std::string> reports_;
};

// A 64-byte report: the given bytes, then zeros.
std::string Report(const Bytes& head) {
  Bytes report(64, 0);
  std::copy(head.begin(), head.end(), report.begin());
  return qyx::testing::Hex(report);
}

TEST_F(HardwareMonitorE2ETest, ActivityDisplayShowsTheMonitorsValues) {
  ASSERT_NO_FATAL_FAILURE(StartDevsim());
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_NO_FATAL_FAILURE(StartService());

  // The web user interface's activity display: CPU usage, CPU temperature, GPU usage and memory
  // use on places 1 to 4, sampled every second, shown for a second at a time.
  const json activities = json::array({json{{"id", 0}, {"show_index", 1}}, json{{"id", 1}, {"show_index", 2}},
                                       json{{"id", 16}, {"show_index", 3}}, json{{"id", 48}, {"show_index", 4}}});
  const json activity = {{"event_name", "activity_event"}, {"activities", activities}, {"interval", 1000}};
  auto res = Post("/event/start", {{"product_id", "6787"},
                                   {"serial_number", serial_},
                                   {"events", json::array({activity})},
                                   {"duration", 1000}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");

  // The service asks the monitor for values with the event's interval...
  ASSERT_TRUE(WaitFor([&] { return recorder_->Find(kStart).has_value(); }, kLimit));
  const size_t start = *recorder_->Find(kStart);
  EXPECT_EQ(recorder_->Seen()[start].second, (UserInfo{{"duration", std::int64_t{1000}}}));

  // ...and the monitor, silent until then, answers with one value of each reader in reader order.
  ASSERT_TRUE(WaitFor([&] { return recorder_->Find(kRAMUsage).has_value(); }, kLimit));
  auto seen = recorder_->Seen();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(start, 0u) << "the monitor posted before it was asked";
  const std::vector<std::pair<std::string, UserInfo>> first_tick = {
      {kCPUUsage, {{"value", 0.123}}},
      {kCPUTemperature, {{"value", 52.0}}},
      {kGPUUsage, {{"value", 0.37}}},
      {kRAMUsage, {{"value", 0.75}}},
  };
  EXPECT_EQ(std::vector(seen.begin() + 1, seen.begin() + 5), first_tick);

  // The keyboard shows them: usages x 100 and the temperature, truncated, little-endian, after
  // each item's id and place; four items (not two) leave byte 2 at 0.
  const std::string shown = Report({0x66, 0x00, 0x00, 0x00,  //
                                    0x00, 0x01, 12, 0x00,    // CPU usage 0.123
                                    0x01, 0x02, 52, 0x00,    // CPU temperature 52.0
                                    0x10, 0x03, 37, 0x00,    // GPU usage 0.37
                                    0x30, 0x04, 75, 0x00});  // RAM usage 0.75
  const std::string before = Report({0x66, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0x01, 0x02, 0, 0,
                                     0x10, 0x03, 0, 0, 0x30, 0x04, 0, 0});
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& r : ActivityReports()) {
          if (r == shown) return true;
        }
        return false;
      },
      kLimit))
      << "activity reports written: " << ::testing::PrintToString(ActivityReports());
  // Only reports sent before the values arrived carry zeros, and nothing else is ever shown. The
  // four values come as four notifications, so a report made between two of them shows the values
  // that have arrived and zeros for the rest; a value once shown stays.
  const auto reports = ActivityReports();
  const auto first_shown = std::find(reports.begin(), reports.end(), shown);
  std::string arrived = before;  // per byte: what the reports so far have shown
  bool in_order = true;
  for (auto r = reports.begin(); r != first_shown && in_order; ++r) {
    in_order = r->size() == shown.size();
    for (size_t at = 0; in_order && at < shown.size(); at += 3) {
      const auto byte = r->substr(at, 2);
      if (byte == shown.substr(at, 2)) arrived.replace(at, 2, byte);
      in_order = byte == arrived.substr(at, 2);
    }
  }
  EXPECT_TRUE(in_order && std::all_of(first_shown, reports.end(), [&](const std::string& r) { return r == shown; }))
      << ::testing::PrintToString(reports);

  // Closing the display lets the monitor rest.
  res = Post("/event/stop", {{"product_id", "6787"},
                             {"serial_number", serial_},
                             {"events", json::array({json{{"event_name", "activity_event"}}})}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(WaitFor([&] { return recorder_->Find(kStop).has_value(); }, kLimit));
  EXPECT_EQ(recorder_->Seen()[*recorder_->Find(kStop)].second, UserInfo{});

  // The monitor ends cleanly (under the sanitizers also without a leak or an error report).
  EXPECT_EQ(monitor_->Stop(), 0);
}

}  // namespace
