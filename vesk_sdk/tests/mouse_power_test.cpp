// The mouse library's value tables and its power tickers, the latter on an injected clock against
// the fake device service (which also stands in for the web framework's /alert).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_device_service.h"
#include "mouse/mouse.h"
#include "mouse/power.h"
#include "qyx/config.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using mouse::PowerTickers;
using mouse::TickClock;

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
  EXPECT_EQ(mouse::timeToSleepDict(7), 0);
  EXPECT_EQ(mouse::timeToSleepDictRev(6), 0);
  EXPECT_EQ(mouse::lowPowerDict(11), 0);
  EXPECT_EQ(mouse::lowPowerDictRev(-1), 0);
}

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
  for (uint16_t pid : {6804, 6806}) EXPECT_TRUE(mouse::GetCalibrationValueByModel(pid, 0, 1).ok());
  for (uint16_t pid : {6787, 6862, 1}) {
    auto v = mouse::GetCalibrationValueByModel(pid, 0, 1);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "device not supported");
  }
}

TEST(MouseTablesTest, VersionText) {
  EXPECT_EQ(mouse::VersionText(1, 2, 10), "1.02.0a");
  EXPECT_EQ(mouse::VersionText(0xff, 0, 0xab), "ff.00.ab");
  EXPECT_EQ(mouse::VersionText(0, 0, 0), "0.00.00");
}

TEST(MousePowerEventTest, TextIsTheMouseEventWithEscapedValues) {
  EXPECT_EQ(mouse::PowerEventText("6802", "S1", 3, 64, 0),
            "<root><device_type key=\"1\"><device key=\"6802\"><sn>S1</sn><cmd>003</cmd>"
            "<event_index>3</event_index><power>64</power><charging>0</charging></device>"
            "</device_type></root>");
  EXPECT_EQ(mouse::PowerEventText("1\"2", "<a&b>", -1, 255, 1),
            "<root><device_type key=\"1\"><device key=\"1&#34;2\"><sn>&lt;a&amp;b&gt;</sn>"
            "<cmd>003</cmd><event_index>-1</event_index><power>255</power><charging>1</charging>"
            "</device></device_type></root>");
}

// A clock the test moves. It remembers every deadline a task waited for, in order.
class FakeClock final : public TickClock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (deadlines_.empty() || deadlines_.back() != deadline) deadlines_.push_back(deadline);
      changed_.notify_all();
    }
    cv.wait(lock);
  }
  void Advance(std::chrono::milliseconds by, PowerTickers& tickers) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      now_ += by;
    }
    tickers.Wake();
  }
  // Waits until some task waits for epoch + at.
  bool WaitForDeadline(std::chrono::milliseconds at) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      for (auto d : deadlines_) {
        if (d == kEpoch + at) return true;
      }
      return false;
    });
  }
  std::vector<std::chrono::milliseconds> Deadlines() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (auto d : deadlines_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d - kEpoch));
    return out;
  }

  static constexpr TimePoint kEpoch = TimePoint(std::chrono::hours(1000));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_ = kEpoch;
  std::vector<TimePoint> deadlines_;
};

size_t CountPath(const std::vector<RecordedRequest>& rs, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : rs) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class MousePowerTickerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)qyx::config::InitConfig(); }
  void SetUp() override {
    WritePortToConfig(TestConfigPath(), fake_.port());
    WriteConfigKey(TestConfigPath(), qyx::config::kFrameworkPortKey, fake_.port());
  }
  bool WaitForAlerts(size_t n) {
    return fake_.WaitForRequests([n](const auto& rs) { return CountPath(rs, "/alert") >= n; }, 10s);
  }
  bool WaitForSends(size_t n) {
    return fake_.WaitForRequests([n](const auto& rs) { return CountPath(rs, "/device/send") >= n; },
                                 10s);
  }

  FakeDeviceService fake_;
  FakeClock clock_;
};

TEST_F(MousePowerTickerTest, FirstQueryAfterThePeriodThenEventToTheFramework) {
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40 00 00 00 00 00"));
  PowerTickers tickers(clock_);
  tickers.powerAutoResponseEvent("6802", "S1", true, 2000, 9);
  ASSERT_TRUE(clock_.WaitForDeadline(2000ms));
  EXPECT_TRUE(fake_.Requests().empty());
  clock_.Advance(2000ms, tickers);
  ASSERT_TRUE(WaitForAlerts(1));
  ASSERT_TRUE(clock_.WaitForDeadline(4000ms));
  auto rs = fake_.Requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].path, "/device/send");
  EXPECT_EQ(Hex(fake_.SentReports().at(0)), Hex(Report("12 07 00 00")));
  EXPECT_EQ(rs[1].method, "GET");
  EXPECT_EQ(rs[1].path,
            "/alert?msg=%3Croot%3E%3Cdevice_type+key%3D%221%22%3E%3Cdevice+key%3D%226802%22%3E%3Csn%3E"
            "S1%3C%2Fsn%3E%3Ccmd%3E003%3C%2Fcmd%3E%3Cevent_index%3E9%3C%2Fevent_index%3E%3Cpower%3E"
            "64%3C%2Fpower%3E%3Ccharging%3E0%3C%2Fcharging%3E%3C%2Fdevice%3E%3C%2Fdevice_type%3E"
            "%3C%2Froot%3E");
  clock_.Advance(2000ms, tickers);
  ASSERT_TRUE(WaitForAlerts(2));
  EXPECT_EQ(clock_.Deadlines().front(), 2000ms);
}

TEST_F(MousePowerTickerTest, FailedQueryIsLoggedAndTheTimerGoesOn) {
  fake_.ScriptReply(FromHex("12 07"), Report("ff aa"));
  PowerTickers tickers(clock_);
  tickers.powerAutoResponseEvent("6802", "S1", true, 1500, 0);  // 1 s
  ASSERT_TRUE(clock_.WaitForDeadline(1000ms));
  clock_.Advance(1000ms, tickers);
  ASSERT_TRUE(WaitForSends(1));
  ASSERT_TRUE(clock_.WaitForDeadline(2000ms));
  // A reply of another kind is no power reply either.
  fake_.ScriptReply(FromHex("12 07"), Report("12 08 00 00 40"));
  clock_.Advance(1000ms, tickers);
  ASSERT_TRUE(WaitForSends(2));
  ASSERT_TRUE(clock_.WaitForDeadline(3000ms));
  EXPECT_EQ(CountPath(fake_.Requests(), "/alert"), 0u);
}

TEST_F(MousePowerTickerTest, NewCommandReplacesTheTimer) {
  PowerTickers tickers(clock_);
  tickers.powerAutoResponseEvent("6802", "S1", true, 5000, 1);
  ASSERT_TRUE(clock_.WaitForDeadline(5000ms));
  tickers.powerAutoResponseEvent("6802", "S1", true, 2000, 2);
  ASSERT_TRUE(clock_.WaitForDeadline(2000ms));
  EXPECT_EQ(tickers.Serials(), std::vector<std::string>{"S1"});
  // Past both deadlines: only the new timer reports, once (missed ticks are dropped).
  clock_.Advance(5000ms, tickers);
  ASSERT_TRUE(WaitForAlerts(1));
  ASSERT_TRUE(clock_.WaitForDeadline(7000ms));
  EXPECT_EQ(CountPath(fake_.Requests(), "/device/send"), 1u);
  auto rs = fake_.Requests();
  EXPECT_NE(rs.back().path.find("event_index%3E2%3C"), std::string::npos) << rs.back().path;
}

TEST_F(MousePowerTickerTest, OffOrShortTimerRemovesAndStartsNothing) {
  PowerTickers tickers(clock_);
  tickers.powerAutoResponseEvent("6802", "S1", true, 3000, 0);
  tickers.powerAutoResponseEvent("6802", "S2", true, 3000, 0);
  tickers.powerAutoResponseEvent("6802", "S1", false, 3000, 0);
  EXPECT_EQ(tickers.Serials(), std::vector<std::string>{"S2"});
  tickers.powerAutoResponseEvent("6802", "S2", true, 999, 0);
  EXPECT_TRUE(tickers.Serials().empty());
  tickers.powerAutoResponseEvent("6802", "S3", false, 3000, 0);
  tickers.powerAutoResponseEvent("6802", "S3", true, -5000, 0);
  EXPECT_TRUE(tickers.Serials().empty());
  clock_.Advance(10000ms, tickers);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(MousePowerTickerTest, HugeTimerDoesNotOverflowTheClock) {
  PowerTickers tickers(clock_);
  tickers.powerAutoResponseEvent("6802", "S1", true, INT64_MAX, 0);
  // The period is capped at a hundred years: the deadline lies ahead, not wrapped into the past.
  ASSERT_TRUE(clock_.WaitForDeadline(std::chrono::hours(24 * 365 * 100)));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(MousePowerTickerTest, QueriesAndCommandsNeverOverlapTheirExchanges) {
  fake_.SetSendDelay(20ms);
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40"));
  PowerTickers tickers(clock_);
  for (const char* sn : {"S1", "S2", "S3"}) tickers.powerAutoResponseEvent("6802", sn, true, 1000, 0);
  ASSERT_TRUE(clock_.WaitForDeadline(1000ms));
  clock_.Advance(1000ms, tickers);
  mouse::Function f;
  f.timetosleep = 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mouse::funcSetPower("6802", "S9", f), "true");
  ASSERT_TRUE(WaitForAlerts(3));
  EXPECT_EQ(CountPath(fake_.Requests(), "/device/send"), 6u);
  EXPECT_EQ(fake_.MaxConcurrentSends(), 1);
}

TEST_F(MousePowerTickerTest, StopWakesAWaitingTaskAtOnceOnTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  {
    PowerTickers tickers(mouse::SteadyTickClock());
    tickers.powerAutoResponseEvent("6802", "S1", true, 3600 * 1000, 0);
    tickers.powerAutoResponseEvent("6802", "S2", true, 3600 * 1000, 0);
    tickers.powerAutoResponseEvent("6802", "S1", false, 0, 0);
  }  // the destructor stops S2 and joins both tasks
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace vesk::testing
