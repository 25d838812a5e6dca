#include <gtest/gtest.h>

#include "HardwareInfo.h"
#include "NotificationNames.h"
#include "test_support.h"

namespace zidi {
namespace {

using platform::notify::FakeCenter;
using platform::notify::UserInfo;

struct PublisherTest : ::testing::Test {
  testing::TempTree tree{"linux_desktop"};
  testing::LogCapture log;
  FakeCenter center;
  std::shared_ptr<ManualTicker> ticker = ManualTicker::Create();
  MemoryDefaults defaults;
  Store store{defaults};
  std::unique_ptr<SMC> smc;
  std::unique_ptr<SystemKit> system;
  std::unique_ptr<HardwareInfo> publisher;

  void SetUp() override {
    // 0.123 of the ticks since boot were busy.
    tree.write("proc/stat", "cpu  100 0 23 877 0 0 0 0\n");
    make();
  }
  void make() {
    publisher.reset();
    smc = SMC::openConnection(tree.root());
    system = std::make_unique<SystemKit>(tree.root());
    publisher = std::make_unique<HardwareInfo>(
        HardwareInfo::Sources{tree.root(), &center, ticker, &store, smc.get(), system.get()});
    ASSERT_TRUE(publisher->initialize());
    center.clearPosts();
    log.clear();
  }
  void start(const UserInfo& userInfo) { center.deliver(eventHardwareStartObserver(), userInfo); }
  std::vector<std::string> postedNames() const {
    std::vector<std::string> names;
    for (const auto& post : center.posts()) names.push_back(post.name);
    return names;
  }
  static std::vector<std::string> oneTick() {
    return {eventHardwareCPUUsage(), eventHardwareCPUTemperature(), eventHardwareGPUUsage(),
            eventHardwareRAMUsage()};
  }
};

TEST_F(PublisherTest, IdleMonitorRunsNoTimer) {
  EXPECT_EQ(ticker->scheduledCount(), 0u);
  EXPECT_FALSE(publisher->timerRunning());
  EXPECT_EQ(publisher->creentDuration(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(center.observerCount(eventHardwareStartObserver()), 1u);
  EXPECT_EQ(center.observerCount(eventHardwareStopObserver()), 1u);
  ticker->advance(Millis(60000));
  EXPECT_TRUE(center.posts().empty());
}

TEST_F(PublisherTest, StartPostsFourValuesAtOnceThenEveryPeriod) {
  start({{"duration", std::int64_t{2000}}});
  EXPECT_TRUE(log.contains("Start observing hw info, duration: 2000.0"));
  EXPECT_EQ(ticker->periods(), std::vector<Millis>{Millis(1500)});
  ticker->advance(Millis(0));
  EXPECT_EQ(postedNames(), oneTick());
  auto posts = center.posts();
  EXPECT_EQ(posts[0].userInfo, (UserInfo{{"value", 0.123}}));
  EXPECT_EQ(posts[1].userInfo, (UserInfo{{"value", 52.0}}));
  EXPECT_EQ(posts[2].userInfo, (UserInfo{{"value", 0.37}}));
  EXPECT_EQ(posts[3].userInfo, (UserInfo{{"value", 0.75}}));
  center.clearPosts();
  ticker->advance(Millis(1499));
  EXPECT_TRUE(center.posts().empty());
  ticker->advance(Millis(1));
  EXPECT_EQ(postedNames(), oneTick());
}

TEST_F(PublisherTest, SendLogsTwoDecimalsAndPostsTheValueUnrounded) {
  start({{"duration", std::int64_t{2000}}});
  ticker->advance(Millis(0));
  EXPECT_TRUE(log.contains("Send to 'cpuusage', value: 0.12"));
  EXPECT_TRUE(log.contains("Send to 'cputemperature', value: 52.00"));
  EXPECT_EQ(center.posts()[0].userInfo.at("value").asDouble(), 0.123);
}

TEST_F(PublisherTest, OnlyAStrictlyShorterDurationReplacesTheTimer) {
  start({{"duration", std::int64_t{1000}}});
  ticker->advance(Millis(0));
  center.clearPosts();
  start({{"duration", std::int64_t{2000}}});
  start({{"duration", 1000.0}});
  EXPECT_EQ(ticker->periods(), std::vector<Millis>{Millis(500)});
  EXPECT_TRUE(log.contains("Start observing hw info, duration: 1000.0"));
  ticker->advance(Millis(0));
  EXPECT_TRUE(center.posts().empty()) << "the kept timer does not tick again at once";

  start({{"duration", std::int64_t{800}}});
  EXPECT_EQ(ticker->periods(), std::vector<Millis>{Millis(300)});
  EXPECT_EQ(publisher->creentDuration(), 800.0);
  ticker->advance(Millis(0));
  EXPECT_EQ(postedNames(), oneTick()) << "the new timer ticks at once";
  start({{"duration", std::int64_t{900}}});
  EXPECT_EQ(ticker->periods(), std::vector<Millis>{Millis(300)});
}

TEST_F(PublisherTest, StopThenStartMakesANewTimer) {
  start({{"duration", std::int64_t{1000}}});
  center.deliver(eventHardwareStopObserver());
  EXPECT_TRUE(log.contains("Stop Hardware observer"));
  EXPECT_EQ(ticker->scheduledCount(), 0u);
  EXPECT_EQ(publisher->creentDuration(), std::numeric_limits<double>::infinity());
  start({{"duration", std::int64_t{2000}}});
  EXPECT_EQ(ticker->periods(), std::vector<Millis>{Millis(1500)});
  // A stop while idle only logs.
  center.deliver(eventHardwareStopObserver());
  log.clear();
  center.deliver(eventHardwareStopObserver());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Stop Hardware observer"});
  EXPECT_FALSE(publisher->timerRunning());
}

TEST_F(PublisherTest, StartWithoutAUsableDurationDoesNothing) {
  start({});
  start({{"duration", "2000"}});
  start({{"interval", std::int64_t{2000}}});
  start({{"duration", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(ticker->scheduledCount(), 0u);
  EXPECT_TRUE(log.messages().empty());
}

// The period is the duration less 500 ms, raised to the floor of 100 ms: every duration below
// 600 ms ticks every 100 ms, no duration ticks faster.
TEST_F(PublisherTest, ShortDurationsTickAtThePeriodFloor) {
  const std::pair<double, Millis> cases[] = {
      {-20.0, Millis(100)}, {0.0, Millis(100)},   {300.0, Millis(100)}, {500.0, Millis(100)},
      {501.0, Millis(100)}, {550.0, Millis(100)}, {599.0, Millis(100)}, {599.5, Millis(100)},
      {600.0, Millis(100)}, {601.0, Millis(101)}, {700.0, Millis(200)},
  };
  for (const auto& [duration, period] : cases) {
    center.deliver(eventHardwareStopObserver());
    start({{"duration", duration}});
    EXPECT_EQ(ticker->periods(), std::vector<Millis>{period}) << duration;
  }
  EXPECT_EQ(HardwareInfo::kPeriodFloor, Millis(100));
}

TEST_F(PublisherTest, AFailingReaderPostsNothingForItself) {
  tree.remove("proc/meminfo");
  make();
  start({{"duration", std::int64_t{2000}}});
  ticker->advance(Millis(0));
  EXPECT_EQ(postedNames(), (std::vector<std::string>{eventHardwareCPUUsage(), eventHardwareCPUTemperature(),
                                                     eventHardwareGPUUsage()}));
}

TEST_F(PublisherTest, NoActiveGpuPostsZero) {
  tree.write("sys/class/drm/card0/device/power/runtime_status", "suspended\n");
  start({{"duration", std::int64_t{2000}}});
  ticker->advance(Millis(0));
  auto posts = center.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[2].userInfo, (UserInfo{{"value", 0.0}}));
}

TEST_F(PublisherTest, SendValueNamesTheLastPartOfTheName) {
  publisher->sendValue("a.b.", 1.0);
  publisher->sendValue("...", 2.0);
  publisher->sendValue("plain", 3.0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Send to 'b', value: 1.00", "Send to 'Unknow', value: 2.00",
                                                      "Send to 'plain', value: 3.00"}));
}

}  // namespace
}  // namespace zidi
