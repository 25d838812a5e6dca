// The mouse library's value tables and its power tickers, the latter on the fake clock against
// the fake device service (which also stands in for the web framework's /alert).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_device_service.h"
#include "mouse/mouse.h"
#include "mouse/power.h"
#include "qyx/config.h"
#include "qyx/power_report.h"
#include "test_home.h"
#include "tests/support/fake_clock.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using qyx::testing::FakeClock;
using qyx::utils::PowerTickers;

// Each device value and its index must convert in both directions. Sleep values are irregular,
// with 255 standing for index 5, while the low-power pairs listed are ten times their index.
TEST(MouseTablesTest, SleepAndLowPowerTranslateBothWays) {
  struct Case {
    int64_t device_value, index;
  };
  for (auto [device, index] : {Case{0, 0}, Case{4, 4}, Case{255, 5}}) {
    EXPECT_EQ(mouse::timeToSleepDict(device), index);
    EXPECT_EQ(mouse::timeToSleepDictRev(index), device);
  }
  for (auto [device, index] : {Case{0, 0}, Case{10, 1}, Case{30, 3}, Case{50, 5}}) {
    EXPECT_EQ(mouse::lowPowerDict(device), index);
    EXPECT_EQ(mouse::lowPowerDictRev(index), device);
  }
  // An input missing from a table gives 0, which is also a regular entry, so a caller cannot tell
  // the two apart from the result.
  EXPECT_EQ(mouse::timeToSleepDict(7), 0);
  EXPECT_EQ(mouse::timeToSleepDictRev(6), 0);
  EXPECT_EQ(mouse::lowPowerDict(11), 0);
  EXPECT_EQ(mouse::lowPowerDictRev(-1), 0);
}

// The result is three bytes, of which the first depends on height and material and the other two
// are fixed. A height of 2 or -1, or a material of 0 or 20, gives 48 instead of an error.
TEST(MouseTablesTest, CalibrationValueByMaterialAndHeight) {
  struct Case {
    int64_t height, material;
    uint8_t value;
  };
  for (auto c : {Case{0, 1, 44}, Case{1, 1, 30}, Case{1, 2, 42}, Case{0, 5, 48}, Case{0, 8, 29},
                 Case{1, 11, 43}, Case{1, 15, 21}, Case{0, 19, 38}, Case{1, 19, 36},
                 Case{0, 20, 48}, Case{1, 0, 48}, Case{2, 1, 48}, Case{-1, 15, 48}}) {
    auto v = mouse::GetCalibrationValueByModel(6802, c.height, c.material);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((std::array<uint8_t, 3>{c.value, 0x0C, 0x30}), *v) << c.height << "/" << c.material;
  }
  // Unlike a bad height or material, an unsupported product is an error. The inputs 0 and 1 have a
  // table entry, so the product id alone decides here.
  for (uint16_t pid : {6804, 6806}) EXPECT_TRUE(mouse::GetCalibrationValueByModel(pid, 0, 1).ok());
  for (uint16_t pid : {6787, 6862, 1}) {
    auto v = mouse::GetCalibrationValueByModel(pid, 0, 1);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "device not supported");
  }
}

// The parts are written in hex. The first is not padded, the other two are padded to two digits,
// so 1, 2, 10 gives 1.02.0a.
TEST(MouseTablesTest, VersionText) {
  EXPECT_EQ(mouse::VersionText(1, 2, 10), "1.02.0a");
  EXPECT_EQ(mouse::VersionText(0xff, 0, 0xab), "ff.00.ab");
  EXPECT_EQ(mouse::VersionText(0, 0, 0), "0.00.00");
}

// Covers the event text without a ticker. The second case puts the five special XML characters
// into the ids and shows that an event index of -1 is printed unchanged.
TEST(MousePowerEventTest, TextIsTheMouseEventWithEscapedValues) {
  auto text = [](const std::string& pid, const std::string& sn, int64_t index, int power, int charging) {
    return qyx::utils::PowerEvent(qyx::utils::kMousePower, pid, sn, index, {power, charging});
  };
  EXPECT_EQ(text("6802", "S1", 3, 64, 0),
            "<root><device_type key=\"1\"><device key=\"6802\"><sn>S1</sn><cmd>003</cmd>"
            "<event_index>3</event_index><power>64</power><charging>0</charging></device>"
            "</device_type></root>");
  EXPECT_EQ(text("1\"2", "<a&b>'", -1, 255, 1),
            "<root><device_type key=\"1\"><device key=\"1&quot;2\"><sn>&lt;a&amp;b&gt;&apos;</sn>"
            "<cmd>003</cmd><event_index>-1</event_index><power>255</power><charging>1</charging>"
            "</device></device_type></root>");
}

// Counts requests whose path starts with prefix. An exact match would miss alerts, whose path
// continues with the encoded message.
size_t CountPath(const std::vector<RecordedRequest>& rs, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : rs) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Drives the tickers directly, without the loaded library. Time moves when a test calls Advance,
// while requests still go over a real connection to the fake, so waits on the fake use real time.
class MousePowerTickerTest : public ::testing::Test {
 protected:
  // Sets up the configuration once for the suite, before SetUp writes the ports of each test's own
  // fake.
  static void SetUpTestSuite() { (void)qyx::config::InitConfig(); }
  void SetUp() override {
    WritePortToConfig(TestConfigPath(), fake_.port());
    WriteConfigKey(TestConfigPath(), qyx::config::kFrameworkPortKey, fake_.port());
  }
  void Command(const std::string& sn, bool on, int64_t timer_ms, int64_t event_index) {
    mouse::powerAutoResponseEvent(tickers_, clock_, "6802", sn, on, timer_ms, event_index);
  }
  bool WaitForAlerts(size_t n) {
    return fake_.WaitForRequests([n](const auto& rs) { return CountPath(rs, "/alert") >= n; }, 10s);
  }
  bool WaitForSends(size_t n) {
    return fake_.WaitForRequests([n](const auto& rs) { return CountPath(rs, "/device/send") >= n; },
                                 10s);
  }

  // Declared first and so destroyed last: the service is still there while the tickers shut down.
  FakeDeviceService fake_;
  FakeClock clock_{FakeClock::Mode::kStep};
  PowerTickers tickers_{qyx::utils::kMousePower};  // made last: its tasks go before the clock
};

TEST_F(MousePowerTickerTest, FirstQueryAfterThePeriodThenEventToTheFramework) {
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40 00 00 00 00 00"));
  Command("S1", true, 2000, 9);
  // The ticker must already be waiting when the clock moves. Advancing earlier could let it
  // compute its deadline from the later time and miss the tick.
  ASSERT_TRUE(clock_.WaitSleepers(1));
  EXPECT_TRUE(fake_.Requests().empty());
  clock_.Advance(2000ms);
  ASSERT_TRUE(WaitForAlerts(1));
  // The second pause shows that the tick is finished and the ticker waits again, so the request
  // list is stable and the next Advance counts.
  ASSERT_TRUE(clock_.WaitPauses(2));
  auto rs = fake_.Requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].path, "/device/send");
  EXPECT_EQ(Hex(fake_.SentReports().at(0)), Hex(Report("12 07 00 00")));
  EXPECT_EQ(rs[1].method, "GET");
  // The message is form encoded, with spaces as plus signs, and reports 0x40 from byte 4 as 64.
  EXPECT_EQ(rs[1].path,
            "/alert?msg=%3Croot%3E%3Cdevice_type+key%3D%221%22%3E%3Cdevice+key%3D%226802%22%3E%3Csn%3E"
            "S1%3C%2Fsn%3E%3Ccmd%3E003%3C%2Fcmd%3E%3Cevent_index%3E9%3C%2Fevent_index%3E%3Cpower%3E"
            "64%3C%2Fpower%3E%3Ccharging%3E0%3C%2Fcharging%3E%3C%2Fdevice%3E%3C%2Fdevice_type%3E"
            "%3C%2Froot%3E");
  clock_.Advance(2000ms);
  ASSERT_TRUE(WaitForAlerts(2));
  EXPECT_EQ(clock_.Pauses().front(), 2000ms);
}

TEST_F(MousePowerTickerTest, FailedQueryIsLoggedAndTheTimerGoesOn) {
  fake_.ScriptReply(FromHex("12 07"), Report("ff aa"));
  // The period is cut to whole seconds, so advancing by 1000 ms is enough to trigger the query.
  Command("S1", true, 1500, 0);  // 1 s
  ASSERT_TRUE(clock_.WaitPauses(1));
  clock_.Advance(1000ms);
  ASSERT_TRUE(WaitForSends(1));
  // A further pause after the failed reply proves that the ticker carried on. It also makes it
  // safe to change the scripted reply before the next tick.
  ASSERT_TRUE(clock_.WaitPauses(2));
  // A reply of another kind is no power reply either.
  fake_.ScriptReply(FromHex("12 07"), Report("12 08 00 00 40"));
  clock_.Advance(1000ms);
  ASSERT_TRUE(WaitForSends(2));
  ASSERT_TRUE(clock_.WaitPauses(3));
  EXPECT_EQ(CountPath(fake_.Requests(), "/alert"), 0u);
}

TEST_F(MousePowerTickerTest, NewCommandReplacesTheTimer) {
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40"));
  Command("S1", true, 5000, 1);
  ASSERT_TRUE(clock_.WaitPauses(1));
  Command("S1", true, 2000, 2);
  // Pauses are counted from the start of the test, so the second one belongs to the replacement
  // timer.
  ASSERT_TRUE(clock_.WaitPauses(2));
  ASSERT_TRUE(clock_.WaitSleepers(1));
  EXPECT_EQ(tickers_.Size(), 1u);
  EXPECT_TRUE(tickers_.Has("S1"));
  // Past both deadlines: only the new timer reports, once (missed ticks are dropped).
  clock_.Advance(5000ms);
  ASSERT_TRUE(WaitForAlerts(1));
  ASSERT_TRUE(clock_.WaitPauses(3));
  ASSERT_TRUE(clock_.WaitSleepers(1));
  // The two-second timer has passed its ticks at 2 and 4 seconds, yet one query is sent. A
  // surviving old timer would add another.
  EXPECT_EQ(CountPath(fake_.Requests(), "/device/send"), 1u);
  auto rs = fake_.Requests();
  EXPECT_NE(rs.back().path.find("event_index%3E2%3C"), std::string::npos) << rs.back().path;
}

TEST_F(MousePowerTickerTest, OffOrShortTimerRemovesAndStartsNothing) {
  Command("S1", true, 3000, 0);
  Command("S2", true, 3000, 0);
  Command("S1", false, 3000, 0);
  EXPECT_FALSE(tickers_.Has("S1"));
  EXPECT_TRUE(tickers_.Has("S2"));
  EXPECT_EQ(tickers_.Size(), 1u);
  // 999 ms is less than one whole second, so the command acts like a switch-off and removes the
  // running ticker for S2. A negative timer likewise starts nothing.
  Command("S2", true, 999, 0);
  EXPECT_EQ(tickers_.Size(), 0u);
  Command("S3", false, 3000, 0);
  Command("S3", true, -5000, 0);
  EXPECT_EQ(tickers_.Size(), 0u);
  // Moves well past the three-second period, so a ticker that had been left behind would show up
  // as a request.
  clock_.Advance(10000ms);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(MousePowerTickerTest, HugeTimerDoesNotOverflowTheClock) {
  Command("S1", true, INT64_MAX, 0);
  // The period is capped at a hundred years: the deadline lies ahead, not wrapped into the past.
  ASSERT_TRUE(clock_.WaitSleepers(1));
  EXPECT_EQ(clock_.Pauses(), std::vector<std::chrono::milliseconds>{std::chrono::hours(24 * 365 * 100)});
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(MousePowerTickerTest, QueriesAndCommandsNeverOverlapTheirExchanges) {
  // The delay keeps each exchange open long enough for overlapping ones to be noticed.
  fake_.SetSendDelay(20ms);
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40"));
  for (const char* sn : {"S1", "S2", "S3"}) Command(sn, true, 1000, 0);
  ASSERT_TRUE(clock_.WaitSleepers(1));  // the three tickers share the table's one task
  clock_.Advance(1000ms);
  mouse::Function f;
  f.timetosleep = 1;
  // Sends from the test's own thread while the ticker task may be querying, so both compete for
  // the device.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mouse::funcSetPower("6802", "S9", f), "true");
  ASSERT_TRUE(WaitForAlerts(3));
  // Three ticker queries and three power commands make six exchanges, and the maximum of 1 below
  // shows that they ran one after another.
  EXPECT_EQ(CountPath(fake_.Requests(), "/device/send"), 6u);
  EXPECT_EQ(fake_.MaxConcurrentSends(), 1);
}

TEST_F(MousePowerTickerTest, StopWakesAWaitingTaskAtOnceOnTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  {
    PowerTickers tickers(qyx::utils::kMousePower);
    auto& steady = qyx::utils::SystemClock();
    // With a period of one hour, a shutdown that waited out the timer would far exceed the
    // 30-second limit below.
    mouse::powerAutoResponseEvent(tickers, steady, "6802", "S1", true, 3600 * 1000, 0);
    mouse::powerAutoResponseEvent(tickers, steady, "6802", "S2", true, 3600 * 1000, 0);
    mouse::powerAutoResponseEvent(tickers, steady, "6802", "S1", false, 0, 0);
  }  // the destructor stops S2 and joins both tasks
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace vesk::testing
