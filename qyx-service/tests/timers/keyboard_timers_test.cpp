/*
 * Drives the keyboard and mouse timers on a step clock with no hardware behind them. The fixture
 * puts its own clock, exchange, alert and data sources into both timer modules; the tests start
 * and stop events, move time with Step and then read what the Device double and the captured log
 * recorded. Pauses of the clock are the meeting point: a ticker pauses only after its work is
 * done, so waiting for a pause makes the records complete. The timer tables are global to the
 * process, so each test has to stop its timers before the fixture's clock and device go away.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tests/support/wait_for.h"
#include "tests/support/fake_clock.h"
#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx-service/mouse/timers.h"
#include "qyx-service/utils/event_center.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using qyx::records::HWInfoEvent;

// One entry in /proc/self/task stands for one thread; the comparison adds 1 for each.
int ThreadCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += !entry.path().empty();
  return n;
}

// Records every exchange and answers with a settable reply.
class Device {
 public:
  // Runs on the timers' tasks while the test body reads the records, hence the lock. The report is
  // noted even when the reply is empty, so Sent counts attempts and not successes.
  std::optional<Bytes> Exchange(const std::string& pid, const std::string& sn, const Bytes& report) {
    std::lock_guard lock(mutex_);
    sent_.push_back(pid + "/" + sn + " " + Head(report));
    return reply_;
  }
  // Takes effect from the next exchange on; no value stands for a device that gave no answer.
  void Reply(std::optional<Bytes> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Returns a copy made under the lock, so a test can compare it while timers go on sending.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void Alert(const std::string& event) {
    std::lock_guard lock(mutex_);
    alerts_.push_back(event);
  }
  std::vector<std::string> Alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }
  // The first 12 bytes as "66 00 01 ..".
  static std::string Head(const Bytes& r) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < 12 && i < r.size(); ++i) {
      std::snprintf(b, sizeof b, i ? " %02X" : "%02X", r[i]);
      out += b;
    }
    return out;
  }

 private:
  // Guards the two lists and the reply below.
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::string> alerts_;
  std::optional<Bytes> reply_ = Bytes(64, 0);
};

class KeyboardTimersTest : public ::testing::Test {
 protected:
  // Everything the timers touch is replaced before a test can start one, so no tick reaches a real
  // device, bus or battery.
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    center_ = std::make_shared<platform::notify::FakeCenter>();
    qyx::utils::SetEventCenter(center_);
    qyx::keyboard::TimerSeams s;
    s.clock = &clock_;
    // Holds a pointer to the fixture, so the seams must not stay in place once the test is over;
    // TearDown resets them.
    s.exchange = [this](const std::string& p, const std::string& n, const Bytes& r) { return dev_.Exchange(p, n, r); };
    s.alert = [this](const std::string& e) { dev_.Alert(e); };
    // The displayed time is fixed and does not follow clock_, so each time report of a test has
    // the same bytes however far the clock has moved.
    s.sources.now = [] { return qyx::keyboard::LocalTime{2026, 12, 17, 15, 7, 9}; };
    s.sources.battery = []() -> qyx::Result<qyx::keyboard::BatteryState> {
      return qyx::keyboard::BatteryState{85, false};
    };
    qyx::keyboard::SetTimerSeams(s);
    // The mouse timers share the clock, device and alert list, so pauses and sent reports of both
    // modules land in the same counts.
    qyx::mouse::SetTimerSeams({&clock_, s.exchange, s.alert, {}});
  }
  // Timers are stopped first, while clock_ and dev_ still exist and the seams still point to them.
  // Replacing the seams or the centre under a running ticker would pull them away in the middle of
  // a tick.
  void TearDown() override {
    qyx::keyboard::StopEventTimers();
    qyx::mouse::StopEventTimers();
    qyx::keyboard::SetTimerSeams({});
    qyx::mouse::SetTimerSeams({});
    qyx::utils::SetEventCenter(nullptr);
    qyx::hardwareInfo::Zero();
    qyx::log::InitLogger();
  }
  // Moves time one step and waits until the tickers are all asleep again after `pauses` pauses.
  void Step(std::chrono::nanoseconds by, int pauses) {
    clock_.Advance(by);
    // The number is the total since the clock was made, not the pauses added by this step. A step
    // that lets no timer fall due therefore repeats the number before it.
    ASSERT_TRUE(clock_.WaitPauses(pauses));
  }

  static HWInfoEvent Named(const std::string& name) {
    HWInfoEvent e;
    e.EventName = name;
    return e;
  }

  qyx::testing::FakeClock clock_{qyx::testing::FakeClock::Mode::kStep};
  Device dev_;
  std::shared_ptr<testsupport::CapturedLog> log_;
  std::shared_ptr<platform::notify::FakeCenter> center_;
};

// Charge 85 is 0x55, followed by 00 for not charged.
const std::string kBattery = "6787/SN 64 00 00 00 55 00 00 00 00 00 00 00";
// The default clock setting: 02 for afternoon, hour 3 for 15, and seconds shown as 00 although the
// source says 9.
const std::string kTime = "6787/SN 63 00 00 00 02 EA 07 0C 11 03 07 00";

TEST_F(KeyboardTimersTest, PeriodIsWholeSecondsAndShortDurationsStartNothing) {
  // 1500 ms are cut to a period of one second, not rounded up to two.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("battery_event")}, 1500);
  ASSERT_TRUE(clock_.WaitPauses(1));
  EXPECT_EQ(dev_.Sent(), std::vector<std::string>{kBattery});  // at once
  // One millisecond short of the period nothing is due, so the total of pauses stays at 1.
  Step(999ms, 1);
  EXPECT_EQ(dev_.Sent().size(), 1u);
  Step(1ms, 2);  // one whole second after the start
  EXPECT_EQ(dev_.Sent().size(), 2u);

  // 999 ms starts nothing and leaves the running timer alone.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("time_event")}, 999);
  // The third report is the battery again, which shows the refused start neither replaced the list
  // nor shifted its schedule.
  Step(1s, 3);
  EXPECT_EQ(dev_.Sent(), (std::vector<std::string>{kBattery, kBattery, kBattery}));
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{1, 0, 0, 0}));
}

TEST_F(KeyboardTimersTest, RotatingListShowsEachEventInTurnAndANewStartReplacesIt) {
  HWInfoEvent activity = Named("activity_event");
  activity.Interval = 2000;
  activity.Activities = {{0, 0}, {1, 2}};
  handleCPUUsage(0.375);
  handleCPUTemperature(61.9);
  // One start makes one timer for the three events. It shows one of them in each period of 3
  // seconds and begins again after the last, so the fourth report is the time once more.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("time_event"), Named("battery_event"), activity}, 3000);
  ASSERT_TRUE(clock_.WaitPauses(1));
  Step(3s, 2);
  Step(3s, 3);
  Step(3s, 4);
  EXPECT_EQ(dev_.Sent(), (std::vector<std::string>{kTime, kBattery, "6787/SN 66 00 01 00 00 FF 25 00 01 02 3D 00",
                                                   kTime}));
  // One post, although the list has gone round: the monitor is asked for values when the event is
  // started, not at each turn.
  ASSERT_EQ(center_->posts().size(), 1u);
  EXPECT_EQ(center_->posts()[0].name, "com.vesk.qyx.event.hardware.startobserver");
  // The 2000 come from the activity event's own interval, not from the 3000 ms of the rotation.
  EXPECT_EQ(center_->posts()[0].userInfo, (platform::notify::UserInfo{{"duration", int64_t{2000}}}));

  // A new start replaces the serial's rotating timer: only the new list is sent from now on.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("battery_event")}, 2000);
  // Four pauses belong to the old timer; the fifth comes after the new one has sent its first
  // report.
  ASSERT_TRUE(clock_.WaitPauses(5));
  // The new period is 2 seconds, so this step passes one deadline and brings one report. The total
  // is 4 old ones, 1 at the start and 1 here, which makes 6; a surviving old timer would add more.
  Step(3s, 6);
  EXPECT_EQ(dev_.Sent().size(), 6u);
  EXPECT_EQ(dev_.Sent().back(), kBattery);
  EXPECT_EQ(qyx::keyboard::CountTimers().rotating, 1u);
}

TEST_F(KeyboardTimersTest, OledTimeTimerKeepsTheRotatingOneAndStopsApart) {
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("battery_event")}, 1000);
  ASSERT_TRUE(clock_.WaitPauses(1));
  HWInfoEvent oled = Named("time_event");
  oled.IsOLED = true;
  oled.Is24Clock = true;
  oled.WithSecond = true;
  // An OLED time event goes to a table of its own, so unlike an ordinary start for the same serial
  // it does not replace the rotating timer.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {oled}, 2000);
  ASSERT_TRUE(clock_.WaitPauses(2));
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{1, 0, 1, 0}));
  // On the 24-hour clock the marker is 00 and the hour 0F; the seconds, 09, are now filled in.
  EXPECT_EQ(dev_.Sent().back(), "6787/SN 63 00 00 00 00 EA 07 0C 11 0F 07 09");

  // The OLED flag in the event chooses which timer is stopped, so the battery rotation of the same
  // serial goes on.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "SN", {oled}, 0);
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{1, 0, 0, 0}));
  EXPECT_EQ(log_->Count("Time Ticker cleared: SN"), 1);
}

TEST_F(KeyboardTimersTest, BatteryWithStyleAndUnknownNames) {
  HWInfoEvent styled = Named("battery_with_style_event");
  styled.BatteryStyle = 3;
  // The unknown name comes first, to show that it is logged and passed over without ending the
  // handling of the events after it.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("bogus"), styled}, 1000);
  ASSERT_TRUE(clock_.WaitPauses(1));
  // The 03 is the style, in the byte where the plain battery report has its charged flag.
  EXPECT_EQ(dev_.Sent(), std::vector<std::string>{"6787/SN 64 00 00 00 55 03 00 00 00 00 00 00"});
  EXPECT_EQ(log_->Count("Unknown event name: bogus"), 1);
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{0, 1, 0, 0}));
}

TEST_F(KeyboardTimersTest, UnreadableBatterySkipsTheReportAndTheTimerGoesOn) {
  qyx::keyboard::TimerSeams s;
  s.clock = &clock_;
  s.exchange = [this](const std::string& p, const std::string& n, const Bytes& r) { return dev_.Exchange(p, n, r); };
  // Replaces the working battery source of the fixture, so each tick of this test has nothing to
  // report.
  s.sources.battery = []() -> qyx::Result<qyx::keyboard::BatteryState> { return qyx::Error{"can't get battery info"}; };
  qyx::keyboard::SetTimerSeams(s);
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("battery_event")}, 1000);
  ASSERT_TRUE(clock_.WaitPauses(1));
  // The second pause proves that the ticker survived the first failure and ticked again.
  Step(1s, 2);
  EXPECT_TRUE(dev_.Sent().empty());
  EXPECT_EQ(qyx::keyboard::CountTimers().rotating, 1u);
}

TEST_F(KeyboardTimersTest, StopOfTheLastRotatingTimerStopsTheMonitorAndZeroesValues) {
  handleRAMUsage(0.5);
  qyx::keyboard::HandleStartHWInfoEvent("6787", "A", {Named("battery_event")}, 1000);
  qyx::keyboard::HandleStartHWInfoEvent("6787", "B", {Named("battery_event")}, 1000);
  // The timer was started with battery_event and is stopped through activity_event: both belong to
  // the rotating kind, and the stop looks the timer up by serial, not by the event it shows.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "A", {Named("activity_event")}, 0);
  EXPECT_TRUE(center_->posts().empty());  // B still runs
  EXPECT_EQ(qyx::hardwareInfo::Values().ram_usage, 0.5);
  // With B gone no rotating timer is left, so now the monitor gets its stop request and the stored
  // values go back to zero.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "B", {Named("activity_event")}, 0);
  ASSERT_EQ(center_->posts().size(), 1u);
  EXPECT_EQ(center_->posts()[0].name, "com.vesk.qyx.event.hardware.stopobserver");
  EXPECT_TRUE(center_->posts()[0].userInfo.empty());
  EXPECT_EQ(qyx::hardwareInfo::Values().ram_usage, 0.0);
  // B has already been removed, so this one only logs that it found nothing.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "B", {Named("activity_event")}, 0);
  EXPECT_EQ(log_->Count("HWInfo Ticker not found: B"), 1);
  EXPECT_EQ(center_->posts().size(), 1u);  // not found: no second stop
}

TEST_F(KeyboardTimersTest, ClearEventTimerStopsEveryTimerOfTheSerialOnly) {
  HWInfoEvent power = Named("power_event");
  power.Interval = 5000;
  HWInfoEvent styled = Named("battery_with_style_event");
  // One start fills three tables: battery_event the rotating one, the styled event its own and
  // power_event the power one. With the second serial that makes 2, 1, 0 and 1.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {Named("battery_event"), power, styled}, 1000);
  qyx::keyboard::HandleStartHWInfoEvent("6787", "OTHER", {Named("battery_event")}, 1000);
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{2, 1, 0, 1}));
  qyx::keyboard::ClearEventTimer("SN");
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{1, 0, 0, 0}));
  EXPECT_EQ(log_->Count("Power AutoResponse Ticker cleared: SN"), 1);
  // Clearing a serial tries each table in turn, and the one without a timer for it says so in the
  // log.
  EXPECT_EQ(log_->Count("Time Ticker not found: SN"), 1);
  // Stops what is left in every table, here the rotating timer of the other serial.
  qyx::keyboard::StopEventTimers();
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{0, 0, 0, 0}));
  EXPECT_EQ(log_->Count("HWInfo Ticker cleared: all"), 1);
}

TEST_F(KeyboardTimersTest, KeyboardPowerTickerQueriesOnePeriodAfterStart) {
  // An answer the ticker accepts: the first two bytes match the query, byte 5 holds the charge
  // (0x55, so 85) and byte 8 the charging flag.
  Bytes reply(64, 0);
  reply[0] = 0x12;
  reply[1] = 0x01;
  reply[5] = 0x55;
  reply[8] = 0x01;
  dev_.Reply(reply);
  HWInfoEvent power = Named("power_event");
  power.Interval = 5000;
  power.EventIndex = 7;
  // The duration of 0 would start no display timer. The power ticker takes its period from the
  // event's interval instead.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {power}, 0);
  ASSERT_TRUE(clock_.WaitPauses(1));
  // Still silent one millisecond before the interval ends; display timers, by contrast, send at
  // once.
  Step(4999ms, 1);
  EXPECT_TRUE(dev_.Sent().empty());
  Step(1ms, 2);
  EXPECT_EQ(dev_.Sent(), std::vector<std::string>{"6787/SN 12 01 00 00 00 00 00 00 00 00 00 00"});
  // The alert names keyboards with device type 2, gives the charge in decimal and hands back the
  // event index from the request.
  EXPECT_EQ(dev_.Alerts(), std::vector<std::string>{
                               "<root><device_type key=\"2\"><device key=\"6787\"><sn>SN</sn><cmd>003</cmd>"
                               "<event_index>7</event_index><power>85</power><charging>1</charging></device>"
                               "</device_type></root>"});

  // The keyboard's stop request leaves the power ticker running.
  qyx::keyboard::HandleStopHWInfoEvent("6787", "SN", {power}, 0);
  // Still 1, unlike the mouse's ticker, which a stop request with a power event does remove.
  EXPECT_EQ(qyx::keyboard::CountTimers().power, 1u);

  // A bad reply logs and sends nothing.
  reply[1] = 0x00;
  // The second byte no longer matches the query, so the answer is refused although the charge in
  // it is unchanged.
  dev_.Reply(reply);
  Step(5s, 3);
  EXPECT_EQ(dev_.Alerts().size(), 1u);
  EXPECT_EQ(log_->Count("Failed to get power info: 6787 SN"), 1);
  // No answer at all is treated like a bad one: one more log line, no alert, and the ticker goes
  // on to its next pause.
  dev_.Reply(std::nullopt);
  Step(5s, 4);
  EXPECT_EQ(log_->Count("Failed to get power info: 6787 SN"), 2);

  // An interval below one second only removes the ticker.
  power.Interval = 999;
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {power}, 0);
  EXPECT_EQ(qyx::keyboard::CountTimers().power, 0u);
}

TEST_F(KeyboardTimersTest, MousePowerTickerTakesTheFirstPowerEventOnly) {
  // The mouse's answer is laid out differently from the keyboard's: the second byte is 07, the
  // charge is in byte 4 (0x40, so 64) and the charging flag in byte 9.
  Bytes reply(64, 0);
  reply[0] = 0x12;
  reply[1] = 0x07;
  reply[4] = 0x40;
  reply[9] = 0x00;
  dev_.Reply(reply);
  HWInfoEvent power = Named("power_event");
  power.Interval = 2000;
  power.EventIndex = 1;
  HWInfoEvent second = power;
  // Had this event won, nothing would be due after the 2 second step below.
  second.Interval = 9000;
  // The serial holds characters that are special in XML. The exchange must get it unchanged, while
  // the alert must carry it escaped. The time event starts nothing for a mouse.
  qyx::mouse::HandleStartHWInfoEvent("12345", "M\"<&", {Named("time_event"), power, second}, 1000);
  ASSERT_TRUE(clock_.WaitPauses(1));
  EXPECT_EQ(qyx::mouse::CountPowerTickers(), 1u);
  Step(2s, 2);
  EXPECT_EQ(dev_.Sent(), std::vector<std::string>{"12345/M\"<& 12 07 00 00 00 00 00 00 00 00 00 00"});
  EXPECT_EQ(dev_.Alerts(), std::vector<std::string>{
                               "<root><device_type key=\"1\"><device key=\"12345\"><sn>M&quot;&lt;&amp;</sn>"
                               "<cmd>003</cmd><event_index>1</event_index><power>64</power><charging>0</charging>"
                               "</device></device_type></root>"});
  // Without a power event in the list the stop request does not touch the ticker.
  qyx::mouse::HandleStopHWInfoEvent("12345", "M\"<&", {Named("time_event")}, 0);
  EXPECT_EQ(qyx::mouse::CountPowerTickers(), 1u);
  qyx::mouse::HandleStopHWInfoEvent("12345", "M\"<&", {power}, 0);
  EXPECT_EQ(qyx::mouse::CountPowerTickers(), 0u);
  // Read without waiting: once the stop call has returned, no ticker may still be asleep on the
  // clock.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

// Timers of serials no device has cost no thread each, send nothing, and log their device
// missing once (a line a second at most for each kind of timer), not every tick.
TEST_F(KeyboardTimersTest, TimersOfAbsentDevicesLogOnceAndSendNothing) {
  std::mutex present_mutex;
  // Changed by the test while the timers ask for it, so both sides take present_mutex.
  std::set<std::string> present{"SN"};
  qyx::keyboard::TimerSeams s;
  s.clock = &clock_;
  s.exchange = [this](const std::string& p, const std::string& n, const Bytes& r) { return dev_.Exchange(p, n, r); };
  s.alert = [this](const std::string& e) { dev_.Alert(e); };
  s.sources.now = [] { return qyx::keyboard::LocalTime{2026, 12, 17, 15, 7, 9}; };
  // Asked by serial; a timer whose device is not in the set must not reach the exchange.
  s.present = [&](const std::string&, const std::string& sn) {
    std::lock_guard lock(present_mutex);
    return present.count(sn) != 0;
  };
  qyx::keyboard::SetTimerSeams(s);
  // The charge is 0, but the two leading bytes are right, so the present keyboard's queries
  // succeed and any failure line would have to come from an absent one.
  Bytes power_reply(64, 0);
  power_reply[0] = 0x12;
  power_reply[1] = 0x01;
  dev_.Reply(power_reply);
  const int threads_before = ThreadCount();

  HWInfoEvent oled = Named("time_event");
  oled.IsOLED = true;
  HWInfoEvent power = Named("power_event");
  power.Interval = 1000;
  constexpr int kAbsent = 50;
  for (int i = 0; i < kAbsent; ++i) {
    // Each serial gets one OLED time timer and one power ticker, so 50 absent devices make 100
    // timers.
    qyx::keyboard::HandleStartHWInfoEvent("6787", "GONE" + std::to_string(i), {oled, power}, 1000);
  }
  // Started last, the present keyboard's timers tick last of each second: once its reports are
  // sent, every timer has had that second's tick.
  qyx::keyboard::HandleStartHWInfoEvent("6787", "SN", {oled, power}, 1000);
  EXPECT_EQ(qyx::keyboard::CountTimers(), (qyx::keyboard::TimerCounts{0, 0, kAbsent + 1, kAbsent + 1}));
  // The time table's task and the power table's (and the logger's writer, which comes and goes).
  EXPECT_LE(ThreadCount(), threads_before + 3);
  // Until n reports are sent and both tables' tasks wait for their next deadline again (so the
  // next step of the clock never comes before a deadline is reckoned).
  auto sent_after = [&](size_t n) {
    // Both conditions are needed: the reports show that the tick was handled, and the two sleepers
    // that both tasks have fixed their next deadline.
    return testsupport::WaitFor([&] { return dev_.Sent().size() == n; }) && clock_.WaitSleepers(2);
  };
  ASSERT_TRUE(sent_after(1));  // the time at once; the power query a second later
  for (size_t second = 1; second <= 3; ++second) {
    clock_.Advance(1s);
    // Each second adds one time report and one power query for the present keyboard, giving 3, 5
    // and then 7.
    ASSERT_TRUE(sent_after(1 + 2 * second));
  }
  // The display timers noted theirs at the start, the power tickers a second later: a line each.
  EXPECT_EQ(log_->Count("Timer device not connected: "), 2);
  // An absent device is left out before it is queried, so it does not count as a failed query.
  EXPECT_EQ(log_->Count("Failed to get power info"), 0);
  // Searching backwards from position 0 can match only there, so this tests for the prefix.
  for (const auto& sent : dev_.Sent()) EXPECT_EQ(sent.rfind("6787/SN ", 0), 0u) << sent;

  // A device that comes gets its reports; when it goes again, that is noted again, once per
  // kind of timer, with the notes the lines before left out.
  {
    std::lock_guard lock(present_mutex);
    present.insert("GONE7");
  }
  clock_.Advance(1s);
  // Four reports join the 7 so far.
  ASSERT_TRUE(sent_after(11));  // both timers of SN and of GONE7
  {
    std::lock_guard lock(present_mutex);
    present.erase("GONE7");
  }
  clock_.Advance(1s);
  // Down to two reports a second again, so GONE7 gets nothing more from the moment it leaves the
  // set.
  ASSERT_TRUE(sent_after(13));
  clock_.Advance(1s);
  ASSERT_TRUE(sent_after(15));
  EXPECT_EQ(log_->Count("Timer device not connected: "), 4);
  // When all 50 were first found missing, each kind of timer wrote one line and held back 49; that
  // number is added to its next line, the one for GONE7.
  EXPECT_EQ(log_->Count("Timer device not connected: 6787 GONE7 (and 49 more since the last such line)"), 2);
  size_t gone7 = 0;
  // One time report and one power query, from the single second in which it was present.
  for (const auto& sent : dev_.Sent()) gone7 += sent.rfind("6787/GONE7 ", 0) == 0;
  EXPECT_EQ(gone7, 2u);
}

}  // namespace
