// Display reports through the real HTTP API, the real command exchange and the device simulator's
// write log: POST /event/start reaches the keyboard's timers, which write to the simulated
// keyboard. Time runs on a step clock, the battery comes from a fixture sysfs tree.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tests/support/fake_clock.h"
#include "qyx-service/api/api.h"
#include "qyx-service/api/display_events.h"
#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/keyboard/battery.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx-service/service/registry.h"
#include "qyx-service/service/usb.h"
#include "qyx-service/utils/event_center.h"
#include "qyx/config.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The plugged device, the registry key and the request bodies must all carry this same serial, or
// a request would not find the simulated keyboard.
constexpr const char* kSerial = "KB0000000001";

class DisplaySimTest : public testsupport::SimTest {
 protected:
  // The order matters: the home folders are set before the configuration is read, and the clock
  // and battery seams before the server runs, so no request can start a timer on real time or on
  // the computer's own battery.
  void SetUp() override {
    testsupport::SimTest::SetUp();
    dir_ = temp_.path();
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ASSERT_TRUE(qyx::config::InitConfig().ok());
    Battery("Charging");
    center_ = std::make_shared<platform::notify::FakeCenter>();
    qyx::utils::SetEventCenter(center_);
    qyx::keyboard::TimerSeams seams;
    seams.clock = &clock_;
    // Takes the root as its own string, so the source does not depend on the fixture's path
    // member, and reads the files anew at each call.
    seams.sources.battery = [root = dir_.string()] { return qyx::keyboard::getBatteryInfo(root); };
    qyx::keyboard::SetTimerSeams(seams);

    world().Plug(devsim::UsbKeyboard(6787, kSerial));
    auto transport = std::make_shared<qyx::service::USBHIDDevice>();
    ASSERT_TRUE(transport->Open(6787, kSerial).ok());
    {
      // The block ends the lock's life before the server thread starts, so request handlers are
      // not kept waiting for the registry.
      auto lock = qyx::service::DefaultRegistry().Lock();
      qyx::service::DefaultRegistry().Put(lock, qyx::service::DeviceKey(kSerial, 6787), transport);
    }
    api_ = std::make_unique<qyx::api::Api>(qyx::service::DefaultRegistry(), qyx::api::WithDisplayEvents({}));
    std::random_device rd;
    // Gives a base from 20000 to 49999. The client asks the running server for its port rather
    // than assuming this number.
    const int base = 20000 + static_cast<int>(rd() % 30000);
    server_ = std::thread([this, base] { api_->Run(base); });
    ASSERT_TRUE(api_->WaitServing(5s));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_->port());
  }
  // Takes things down from the outside in: the server thread uses api_, so it is joined before
  // api_ is destroyed, and the timers are stopped while their transport and step clock are still
  // in place. Only then are the transports closed and the seams reset.
  void TearDown() override {
    client_.reset();
    api_->Shutdown();
    if (server_.joinable()) server_.join();
    api_.reset();
    qyx::keyboard::StopEventTimers();  // as start-up does when serving ends
    {
      auto lock = qyx::service::DefaultRegistry().Lock();
      // The transports are taken out under the lock but closed after it is released, so Close
      // never runs with the registry locked.
      auto closed = qyx::service::DefaultRegistry().TakeAll(lock);
      lock.unlock();
      for (auto& t : closed) t->Close();
    }
    qyx::keyboard::SetTimerSeams({});
    qyx::utils::SetEventCenter(nullptr);
    qyx::hardwareInfo::Zero();
    testsupport::SimTest::TearDown();
  }
  // Rewrites the whole supply with the capacity fixed at 85, so calling it in the middle of a test
  // changes only the status the next tick reads.
  void Battery(const std::string& status) {
    const fs::path bat = dir_ / "sys/class/power_supply/BAT0";
    fs::create_directories(bat);
    std::ofstream(bat / "type") << "Battery\n";
    std::ofstream(bat / "capacity") << "85\n";
    std::ofstream(bat / "status") << status << "\n";
  }
  // Takes the events as a raw JSON array and returns the HTTP status, or -1 when no response came,
  // so a failed connection shows up as a plain mismatch with 200.
  int Start(const std::string& events, int duration) {
    auto res = client_->Post("/event/start",
                             R"({"product_id":"6787","serial_number":")" + std::string(kSerial) +
                                 R"(","events":)" + events + R"(,"duration":)" + std::to_string(duration) + "}",
                             "application/json");
    return res ? res->status : -1;
  }
  // The leading bytes of every report written to the keyboard that starts with `kind`.
  std::vector<std::string> Written(uint8_t kind, size_t n = 12) {
    std::vector<std::string> out;
    for (const auto& [path, data] : Writes()) {
      // hidapi writes carry the report id 0 first.
      size_t at = !data.empty() && data[0] == 0 && data.size() > 64 ? 1 : 0;
      // The size is checked first, so an empty write is skipped without reading data[at].
      if (data.size() <= at || data[at] != kind) continue;
      std::string s;
      char b[4];
      for (size_t i = at; i < at + n && i < data.size(); ++i) {
        // Four characters hold a space, two hex digits and the closing null; the first byte goes
        // without the space.
        std::snprintf(b, sizeof b, i > at ? " %02X" : "%02X", data[i]);
        s += b;
      }
      out.push_back(s);
    }
    return out;
  }

  qyx::testing::TempDir temp_{"display_sim"};
  fs::path dir_;
  // Time moves only through Advance, so a test decides exactly when a tick falls due.
  qyx::testing::FakeClock clock_{qyx::testing::FakeClock::Mode::kStep};
  std::shared_ptr<platform::notify::FakeCenter> center_;
  std::unique_ptr<qyx::api::Api> api_;
  std::thread server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DisplaySimTest, BatteryReportsFromSysfsReachTheKeyboardEverySecond) {
  ASSERT_EQ(Start(R"([{"event_name":"battery_event"}])", 1500), 200);
  // The ticker pauses after sending its first report, so waiting for one pause makes the write log
  // ready to read without a sleep. The 1500 ms count as one whole second, as the step below shows.
  ASSERT_TRUE(clock_.WaitPauses(1));
  // 0x55 is 85 percent and the byte after it is the charged flag, 0 while charging and 1 once the
  // status reads Full.
  EXPECT_EQ(Written(0x64, 6), std::vector<std::string>{"64 00 00 00 55 00"});
  Battery("Full");
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitPauses(2));
  EXPECT_EQ(Written(0x64, 6), (std::vector<std::string>{"64 00 00 00 55 00", "64 00 00 00 55 01"}));

  // 999 ms starts nothing and leaves the running timer alone.
  ASSERT_EQ(Start(R"([{"event_name":"time_event"}])", 999), 200);
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{1, 0, 0, 0}));

  // Clearing the serial (the keyboard's disconnection) stops the writes.
  qyx::keyboard::ClearEventTimer(kSerial);
  // With the timer still running, five seconds would bring at least one more write to the two
  // already there.
  clock_.Advance(5s);
  EXPECT_EQ(Written(0x64, 6).size(), 2u);
}

TEST_F(DisplaySimTest, ActivityReportCarriesTheHardwareValues) {
  // The values are set directly, without a bus: 0.375 becomes 37 percent (0x25) and 61.9 is cut to
  // 61 (0x3D).
  handleCPUUsage(0.375);
  handleCPUTemperature(61.9);
  ASSERT_EQ(Start(R"([{"event_name":"activity_event","interval":1000,)"
                  R"("activities":[{"id":0,"show_index":0},{"id":1,"show_index":2}]}])",
                  2000),
            200);
  ASSERT_TRUE(clock_.WaitPauses(1));
  // Four bytes for each item follow the first four: id, show index, then the value with its low
  // byte first. Show index 0 goes out as FF and 2 as 02; the 01 in the third byte marks a list of
  // two.
  EXPECT_EQ(Written(0x66), std::vector<std::string>{"66 00 01 00 00 FF 25 00 01 02 3D 00"});
  ASSERT_FALSE(center_->posts().empty());
  EXPECT_EQ(center_->posts()[0].name, "com.vesk.qyx.event.hardware.startobserver");
}

// The kernel keeps one folder in /proc/self/task for each thread of the process, so the number of
// entries is the number of threads.
int ThreadCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(DisplaySimTest, ThousandStartsAndStopsLeaveTheThreadCountWhereItBegan) {
  const std::string events = R"([{"event_name":"battery_event"},{"event_name":"battery_with_style_event"}])";
  ASSERT_EQ(Start(events, 1000), 200);  // the HTTP server's workers are up before counting
  // Counted while the timers of the first start are running, so their threads are part of the
  // number that must not be exceeded.
  const int before = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    // The duration grows from 1000 to 1999 ms, which is one whole second throughout, so every
    // round really starts timers.
    ASSERT_EQ(Start(events, 1000 + i), 200);
    auto res = client_->Post("/event/stop",
                             R"({"product_id":"6787","serial_number":")" + std::string(kSerial) +
                                 R"(","events":)" + events + "}",
                             "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{0, 0, 0, 0}));
  // Polled, because a thread may take a moment to leave the task folder after its timer was
  // stopped.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " > " << before;
}

}  // namespace
