/*
 * Drives the publisher in process, with a fake notification centre, a stepped clock and a
 * temporary file tree in place of the bus, real time and the machine. A test delivers a start or
 * stop, waits until the timer sleeps on the clock again, then compares posts, log lines and
 * pauses. Centre, clock and store outlive a rebuilt publisher, so posts and log are emptied after
 * each build.
 */
#include <gtest/gtest.h>

#include "zidi/HardwareInfo/HardwareInfo.h"
#include "zidi/HardwareInfo/NotificationNames.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"
#include "tests/support/fake_clock.h"

namespace zidi {
namespace {

using namespace std::chrono_literals;
using platform::notify::FakeCenter;
using platform::notify::UserInfo;
using qyx::testing::FakeClock;

// The publisher's timer waits on a fake clock: each test moves the time and waits until the timer
// has ticked and waits again, so nothing depends on how fast the machine is.
struct PublisherTest : ::testing::Test {
  testing::TempTree tree{"linux_desktop"};
  testing::LogCapture log;
  FakeCenter center;
  FakeClock clock{FakeClock::Mode::kStep};
  MemoryDefaults defaults;
  Store store{defaults};
  std::unique_ptr<SMC> smc;
  std::unique_ptr<SystemKit> system;
  // Declared last so that it is destroyed first: it works through pointers to the members above.
  std::unique_ptr<HardwareInfo> publisher;

  void SetUp() override {
    // 0.123 of the ticks since boot were busy.
    tree.write("proc/stat", "cpu  100 0 23 877 0 0 0 0\n");
    make();
  }
  void make() {
    // The old publisher must go before the next two lines free the SMC and SystemKit it was given.
    publisher.reset();
    smc = SMC::openConnection(tree.root());
    system = std::make_unique<SystemKit>(tree.root());
    publisher = std::make_unique<HardwareInfo>(
        HardwareInfo::Sources{tree.root(), &center, &clock, &store, smc.get(), system.get(), NoNvml});
    ASSERT_TRUE(publisher->initialize());
    // Drops what building the publisher posted or logged, so a test compares only what it caused
    // itself.
    center.clearPosts();
    log.clear();
  }
  static std::optional<NvmlFunctions> NoNvml() { return std::nullopt; }
  void start(const UserInfo& userInfo) { center.deliver(eventHardwareStartObserver(), userInfo); }
  // After a start that made a timer: waits for its first tick, which comes at once, and gives the
  // pause it then waits (its period).
  std::chrono::milliseconds settle() {
    // The timer ticks before it sleeps, so one sleeper means that the first tick's posts are
    // already in the centre.
    EXPECT_TRUE(clock.WaitSleepers(1));
    auto pauses = clock.Pauses();
    return pauses.empty() ? 0ms : pauses.back();
  }
  void tick(std::chrono::milliseconds step) { testing::TickOnce(clock, step); }
  std::vector<std::string> postedNames() const {
    std::vector<std::string> names;
    for (const auto& post : center.posts()) names.push_back(post.name);
    return names;
  }
  // The order counts, since tests compare it with the posted names as a list.
  static std::vector<std::string> oneTick() {
    return {eventHardwareCPUUsage(), eventHardwareCPUTemperature(), eventHardwareGPUUsage(),
            eventHardwareRAMUsage()};
  }
};

TEST_F(PublisherTest, IdleMonitorRunsNoTimer) {
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_FALSE(publisher->timerRunning());
  // Infinity stands for "no timer": every finite duration is shorter, so the first start makes
  // one.
  EXPECT_EQ(publisher->creentDuration(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(center.observerCount(eventHardwareStartObserver()), 1u);
  EXPECT_EQ(center.observerCount(eventHardwareStopObserver()), 1u);
  clock.Advance(60000ms);
  EXPECT_TRUE(center.posts().empty());
}

TEST_F(PublisherTest, StartPostsFourValuesAtOnceThenEveryPeriod) {
  start({{"duration", std::int64_t{2000}}});
  EXPECT_TRUE(log.contains("Start observing hw info, duration: 2000.0"));
  // 2000 ms less 500 ms.
  EXPECT_EQ(settle(), 1500ms);
  EXPECT_EQ(postedNames(), oneTick());
  auto posts = center.posts();
  // Busy ticks are 100 user + 23 system out of 1000.
  EXPECT_EQ(posts[0].userInfo, (UserInfo{{"value", 0.123}}));
  EXPECT_EQ(posts[1].userInfo, (UserInfo{{"value", 52.0}}));
  EXPECT_EQ(posts[2].userInfo, (UserInfo{{"value", 0.37}}));
  EXPECT_EQ(posts[3].userInfo, (UserInfo{{"value", 0.75}}));
  center.clearPosts();
  // One millisecond short of the period nothing may be posted; the tick(1ms) below completes it.
  clock.Advance(1499ms);
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_TRUE(center.posts().empty());
  tick(1ms);
  EXPECT_EQ(postedNames(), oneTick());
}

// A stall (the process stopped, or the machine too busy to run it) that lets several periods pass
// gives one tick when it ends, not one for each missed period; the period goes on from there.
TEST_F(PublisherTest, AStallGivesOneTickNotABurst) {
  start({{"duration", std::int64_t{1000}}});
  EXPECT_EQ(settle(), 500ms);
  center.clearPosts();
  // 5000 ms are ten periods of 500 ms, yet one set of four values is expected.
  tick(5000ms);
  EXPECT_EQ(postedNames(), oneTick()) << "ten periods passed";
  EXPECT_EQ(clock.Pauses().back(), 500ms) << "the next tick comes on the period's grid";
  center.clearPosts();
  clock.Advance(499ms);
  EXPECT_TRUE(center.posts().empty());
  tick(1ms);
  EXPECT_EQ(postedNames(), oneTick());
}

TEST_F(PublisherTest, SendLogsTwoDecimalsAndPostsTheValueUnrounded) {
  start({{"duration", std::int64_t{2000}}});
  settle();
  EXPECT_TRUE(log.contains("Send to 'cpuusage', value: 0.12"));
  EXPECT_TRUE(log.contains("Send to 'cputemperature', value: 52.00"));
  // The log shows 0.12, but the receiver gets 0.123.
  EXPECT_EQ(center.posts()[0].userInfo.at("value").asDouble(), 0.123);
}

TEST_F(PublisherTest, OnlyAStrictlyShorterDurationReplacesTheTimer) {
  start({{"duration", std::int64_t{1000}}});
  EXPECT_EQ(settle(), 500ms);
  center.clearPosts();
  // A replaced timer would add a pause of its own, so an unchanged count shows that the same wait
  // goes on.
  const auto pauses = clock.Pauses().size();
  start({{"duration", std::int64_t{2000}}});
  // An equal duration is not strictly shorter and keeps the timer. It is also given as a double,
  // which is accepted like the integers.
  start({{"duration", 1000.0}});
  EXPECT_TRUE(log.contains("Start observing hw info, duration: 1000.0"));
  EXPECT_EQ(publisher->creentDuration(), 1000.0);
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_EQ(clock.Pauses().size(), pauses) << "the kept timer goes on waiting";
  EXPECT_TRUE(center.posts().empty()) << "the kept timer does not tick again at once";

  start({{"duration", std::int64_t{800}}});
  EXPECT_EQ(settle(), 300ms);
  EXPECT_EQ(publisher->creentDuration(), 800.0);
  EXPECT_EQ(postedNames(), oneTick()) << "the new timer ticks at once";
  center.clearPosts();
  // 900 is compared with the 800 now in force, not with the first 1000, so it changes nothing.
  start({{"duration", std::int64_t{900}}});
  EXPECT_EQ(publisher->creentDuration(), 800.0);
  EXPECT_TRUE(center.posts().empty());
}

TEST_F(PublisherTest, StopThenStartMakesANewTimer) {
  start({{"duration", std::int64_t{1000}}});
  settle();
  center.deliver(eventHardwareStopObserver());
  EXPECT_TRUE(log.contains("Stop Hardware observer"));
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_FALSE(publisher->timerRunning());
  EXPECT_EQ(publisher->creentDuration(), std::numeric_limits<double>::infinity());
  start({{"duration", std::int64_t{2000}}});
  EXPECT_EQ(settle(), 1500ms);
  // A stop while idle only logs.
  center.deliver(eventHardwareStopObserver());
  // The stop above ended the running timer; clearing here leaves just the line of the idle stop to
  // compare.
  log.clear();
  center.deliver(eventHardwareStopObserver());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Stop Hardware observer"});
  EXPECT_FALSE(publisher->timerRunning());
}

TEST_F(PublisherTest, StartWithoutAUsableDurationDoesNothing) {
  start({});
  // Digits in a string are not taken as a number. None of these four requests gets as far as the
  // log line.
  start({{"duration", "2000"}});
  start({{"interval", std::int64_t{2000}}});
  start({{"duration", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(publisher->timerRunning());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(center.posts().empty());
}

// The period is the duration less 500 ms, raised to the floor of 100 ms: every duration below
// 600 ms ticks every 100 ms, no duration ticks faster.
TEST_F(PublisherTest, ShortDurationsTickAtThePeriodFloor) {
  // For example 599.5 - 500 = 99.5 is raised to 100, while 601 - 500 = 101 stands.
  const std::pair<double, std::chrono::milliseconds> cases[] = {
      {-20.0, 100ms}, {0.0, 100ms},   {300.0, 100ms}, {500.0, 100ms},
      {501.0, 100ms}, {550.0, 100ms}, {599.0, 100ms}, {599.5, 100ms},
      {600.0, 100ms}, {601.0, 101ms}, {700.0, 200ms},
  };
  for (const auto& [duration, period] : cases) {
    // Without this stop the first timer would stay, because the durations rise and a longer one
    // never replaces it.
    center.deliver(eventHardwareStopObserver());
    start({{"duration", duration}});
    EXPECT_EQ(settle(), period) << duration;
  }
  EXPECT_EQ(HardwareInfo::kPeriodFloor, 100ms);
}

TEST_F(PublisherTest, AFailingReaderPostsNothingForItself) {
  tree.remove("proc/meminfo");
  // Built again so that the readers start without the file as well.
  make();
  start({{"duration", std::int64_t{2000}}});
  settle();
  EXPECT_EQ(postedNames(), (std::vector<std::string>{eventHardwareCPUUsage(), eventHardwareCPUTemperature(),
                                                     eventHardwareGPUUsage()}));
}

TEST_F(PublisherTest, NoActiveGpuPostsZero) {
  // The fixture's other card is suspended already, so this leaves no GPU awake. The value is then
  // posted as 0, unlike a failing reader's, which is left out.
  tree.write("sys/class/drm/card0/device/power/runtime_status", "suspended\n");
  start({{"duration", std::int64_t{2000}}});
  settle();
  auto posts = center.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[2].userInfo, (UserInfo{{"value", 0.0}}));
}

TEST_F(PublisherTest, SendValueNamesTheLastPartOfTheName) {
  // Trailing dots are skipped to reach "b"; a name of dots alone has no part to show and is logged
  // as 'Unknow'.
  publisher->sendValue("a.b.", 1.0);
  publisher->sendValue("...", 2.0);
  publisher->sendValue("plain", 3.0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Send to 'b', value: 1.00", "Send to 'Unknow', value: 2.00",
                                                      "Send to 'plain', value: 3.00"}));
}

}  // namespace
}  // namespace zidi
