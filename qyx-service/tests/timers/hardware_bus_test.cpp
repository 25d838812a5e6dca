// The hardware values over a real private session bus: a stand-in for the hardware monitor posts
// the values and watches the start/stop requests of the service.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "log_capture.h"
#include "tests/support/fake_clock.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/internal/pkg/settings/log_switch.h"
#include "qyx/logger.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx-service/service/notification.h"
#include "qyx-service/utils/event_center.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Follows the values the whole way: the monitor posts them on the bus, the service's observers
// store them, and a started activity event puts them into the report handed to the exchange. In
// the other direction, the start and the stop of that event must each reach the monitor as one
// request.
TEST(HardwareBusTest, PostedValuesReachTheActivityReportAndObserverRequestsReachTheBus) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  qyx::utils::SetEventCenter(nullptr);  // the service's centre is made on the private bus

  auto monitor = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  std::mutex mutex;
  std::vector<std::string> requests;
  // Stores name and payload as one line of text. The bus callback and the test body share the
  // list, so both take the mutex.
  auto record = [&](const std::string& name, const platform::notify::UserInfo& info) {
    std::lock_guard lock(mutex);
    requests.push_back(name + " " + platform::notify::Describe(info));
  };
  auto start_obs = (*monitor)->observe(qyx::hardwareInfo::kStartObserver, record);
  auto stop_obs = (*monitor)->observe(qyx::hardwareInfo::kStopObserver, record);
  // Both observers must stand before the activity event starts, since a request sent earlier would
  // be missed and the count of two below never reached.
  ASSERT_TRUE(start_obs.ok() && stop_obs.ok());

  // If an assertion leaves the test early, the jthread's destructor asks for the stop and joins,
  // so the observer does not outlive the test body.
  std::jthread observer([](std::stop_token stop) { qyx::hardwareInfo::RegisterObserver(stop); });
  // Posted until the observers are in place (they are added on the observer's own task).
  ASSERT_TRUE(testsupport::WaitFor([&] {
    (void)(*monitor)->post(qyx::hardwareInfo::kCPUUsage, {{"value", 0.375}});
    // 0.375 is three eighths and has an exact binary form, so comparing with == holds after the
    // trip over the bus.
    return qyx::hardwareInfo::Values().cpu_usage == 0.375;
  }, std::chrono::seconds(20)));
  // The observers are added one after another: the others are posted until theirs is in place too.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    (void)(*monitor)->post(qyx::hardwareInfo::kCPUTemperature, {{"value", int64_t{62}}});  // any number
    (void)(*monitor)->post(qyx::hardwareInfo::kGPUUsage, {});  // no value reads as 0
    // The monitor sent an integer here; it must come out as the number 62, which the report below
    // carries as 3E.
    return qyx::hardwareInfo::Values().cpu_temperature == 62;
  }, std::chrono::seconds(20)));

  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::mutex sent_mutex;
  std::vector<Bytes> sent;
  qyx::keyboard::TimerSeams seams;
  seams.clock = &clock;
  // Answers with the report itself, so each exchange counts as a success. It refers to locals of
  // this test, which is why the timer is stopped and the seams are reset before the test ends.
  seams.exchange = [&](const std::string&, const std::string&, const Bytes& r) -> std::optional<Bytes> {
    std::lock_guard lock(sent_mutex);
    sent.push_back(r);
    return r;
  };
  qyx::keyboard::SetTimerSeams(seams);
  qyx::records::HWInfoEvent activity;
  activity.EventName = "activity_event";
  // The monitor is told this interval as its duration, in milliseconds, as the first request below
  // shows.
  activity.Interval = 2000;
  activity.Activities = {{0, 0}, {1, 2}};
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {activity}, 2000);
  // The first report is sent before the ticker's first pause, so it has been recorded once this
  // returns.
  ASSERT_TRUE(clock.WaitPauses(1));
  {
    std::lock_guard lock(sent_mutex);
    ASSERT_EQ(sent.size(), 1u);
    // Two items: CPU usage 37 percent (0x25) with show index 0 written as FF, and temperature 62
    // (0x3E) with show index 2.
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 12),
              (Bytes{0x66, 0, 1, 0, 0, 0xFF, 0x25, 0, 1, 2, 0x3E, 0}));
  }
  // This is the only rotating timer, so stopping it also ends the monitoring.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "SN", {activity}, 0);
  // Read without waiting: the values are set to zero within the stop call, not by an answer from
  // the bus.
  EXPECT_EQ(qyx::hardwareInfo::Values().cpu_usage, 0.0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mutex);
    // Exactly two, so a repeated start or stop request would show up here as well.
    return requests.size() == 2;
  }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests[0], "com.vesk.qyx.event.hardware.startobserver {\"duration\": int64 2000}");
    EXPECT_EQ(requests[1], "com.vesk.qyx.event.hardware.stopobserver {}");
  }
  // The observer has to finish before the centre is dropped at the end, because its observers are
  // registered there.
  observer.request_stop();
  observer.join();
  qyx::keyboard::SetTimerSeams({});
  qyx::utils::SetEventCenter(nullptr);
}

// The log switch's observers on the bus: the UI host's posts change the level.
TEST(LogSwitchBusTest, NotificationsOnTheBusSwitchTheLevel) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  qyx::utils::SetEventCenter(nullptr);
  auto host = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(host.ok()) << host.error();
  std::jthread observer([](std::stop_token stop) { qyx::settings::RegisterNotifications(stop); });
  // A signal sent before the observer is registered is lost, so the post is repeated at each poll
  // until the level changes.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    (void)(*host)->post(qyx::settings::kLogDisable);
    return qyx::log::GlobalLevel() == qyx::log::Level::Disabled;
  }, std::chrono::seconds(20)));
  // The enable observer may be added later than the disable one, so this post is repeated too.
  // Ending here also leaves the process logging at Debug and not switched off.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    (void)(*host)->post(qyx::settings::kLogEnable);
    return qyx::log::GlobalLevel() == qyx::log::Level::Debug;
  }, std::chrono::seconds(20)));
  observer.request_stop();
  observer.join();
  qyx::utils::SetEventCenter(nullptr);
}

// Device announcements and the service's other modules use one centre: a running service holds
// one session-bus connection, whatever posted or observed first.
TEST(ServiceCentreBusTest, DeviceAnnouncementsAndTheOtherModulesShareOneBusConnection) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  qyx::utils::SetEventCenter(nullptr);
  auto listener = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::mutex mutex;
  std::vector<std::string> heard;
  // Registered before the announcement below, since the bus does not keep signals for listeners
  // that come later.
  auto observed = (*listener)->observe("com.vesk.qyx.event.device.connected",
                                       [&](const std::string& name, const platform::notify::UserInfo& info) {
                                         std::lock_guard lock(mutex);
                                         heard.push_back(name + " " + platform::notify::Describe(info));
                                       });
  ASSERT_TRUE(observed.ok());

  // Goes first, while no centre is set, so the announcement has to bring one into being; the
  // modules' call after it must then find that same centre.
  PostNotification("com.vesk.qyx.event.device.connected", "{}");
  auto modules = qyx::utils::EventCenter();
  ASSERT_NE(modules, nullptr);
  ASSERT_TRUE(modules->post("com.vesk.qyx.event.log.enable").ok());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mutex);
    return !heard.empty();
  }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(mutex);
    // The announcement's text travels unparsed under the key message, so the braces appear as a
    // string.
    EXPECT_EQ(heard[0], "com.vesk.qyx.event.device.connected {\"message\": \"{}\"}");
  }

  // The connections of this process on the bus: the listener's, the service's and this query's.
  auto query = sdbus::createSessionBusConnection();
  // The bus daemon answers under its own name and can list the connected names and the process
  // behind each.
  auto daemon = sdbus::createProxy(*query, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  daemon->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  int mine = 0;
  for (const auto& name : names) {
    // Unique names start with a colon and there is one for each connection. Well-known names are
    // left out, as they would count a connection twice.
    if (name.empty() || name[0] != ':') continue;
    uint32_t pid = 0;
    daemon->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(pid);
    // Comparing process ids leaves out connections of other processes on the same bus.
    if (pid == static_cast<uint32_t>(::getpid())) ++mine;
  }
  // A second connection made by the service would raise this to 4.
  EXPECT_EQ(mine, 3);
  qyx::utils::SetEventCenter(nullptr);
}

}  // namespace
