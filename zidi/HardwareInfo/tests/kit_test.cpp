#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "Kit/Reader.h"
#include "Kit/Repeater.h"
#include "Kit/Store.h"
#include "Kit/Ticker.h"
#include "test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

namespace zidi {
namespace {

class CountingReader final : public Reader<int> {
 public:
  CountingReader(bool popup, Callback callback, ReaderEnvironment env)
      : Reader(ModuleType::CPU, popup, false, std::move(callback), std::move(env)) {
    initialize();
  }
  ~CountingReader() override { stopTimers(); }
  std::string typeName() const override { return "CountingReader"; }
  void prepare() override { ++prepared; }
  void sample() override { ++samples; }
  int prepared = 0;
  int samples = 0;
};

struct KitTest : ::testing::Test {
  std::shared_ptr<ManualTicker> ticker = ManualTicker::Create();
  MemoryDefaults defaults;
  Store store{defaults};
  ReaderEnvironment env() { return ReaderEnvironment{"/", ticker, &store, nullptr, nullptr}; }
};

TEST(DoubleTextTest, PrintsAsSwiftDoes) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{1000, "1000.0"}, {0.5, "0.5"}, {1500.25, "1500.25"}, {-3, "-3.0"}, {1e16, "1e+16"}};
  for (const auto& c : cases) EXPECT_EQ(DoubleText(c.value), c.text) << c.value;
}

TEST(ParseDoubleTest, TakesOnlyAWholeNumberText) {
  EXPECT_EQ(ParseDouble("5"), 5.0);
  EXPECT_EQ(ParseDouble("2.7"), 2.7);
  EXPECT_EQ(ParseDouble("abc"), std::nullopt);
  EXPECT_EQ(ParseDouble(" 5"), std::nullopt);
  EXPECT_EQ(ParseDouble("5 "), std::nullopt);
  EXPECT_EQ(ParseDouble(""), std::nullopt);
}

TEST_F(KitTest, NewReaderIsPreparedOnceAndInactive) {
  testing::LogCapture log;
  CountingReader reader(false, nullptr, env());
  EXPECT_EQ(reader.prepared, 1);
  EXPECT_FALSE(reader.value());
  EXPECT_FALSE(reader.interval());
  EXPECT_EQ(reader.defaultInterval(), 1.0);
  EXPECT_TRUE(reader.locked());
  EXPECT_FALSE(reader.active());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Successfully initialize reader");
  EXPECT_EQ(log.lines()[0].category.rfind("<HardwareInfo.CountingReader: 0x", 0), 0u) << log.lines()[0].category;
}

TEST_F(KitTest, StoredIntervalReadsTheUserDefault) {
  {
    CountingReader reader(false, nullptr, env());
    reader.storedInterval("CPU");
    EXPECT_EQ(reader.interval(), 1.0);
  }
  store.setString("CPU_updateInterval", "5");
  {
    CountingReader reader(false, nullptr, env());
    reader.storedInterval("CPU");
    EXPECT_EQ(reader.interval(), 5.0);
    store.setString("CPU_updateInterval", "7");
    reader.storedInterval("CPU");
    EXPECT_EQ(reader.interval(), 5.0) << "an interval already set stays";
  }
  store.setString("CPU_updateInterval", "abc");
  CountingReader reader(false, nullptr, env());
  reader.storedInterval("CPU");
  EXPECT_FALSE(reader.interval());
}

TEST_F(KitTest, DeliverWithoutValueCallsNothing) {
  int calls = 0;
  CountingReader reader(false, [&](const std::optional<int>&) { ++calls; }, env());
  reader.deliver(std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(reader.value());
  reader.deliver(4);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reader.value(), 4);
}

TEST_F(KitTest, PopupLockedReaderReadsOnceAndStaysInactive) {
  CountingReader reader(true, nullptr, env());
  reader.storedInterval("CPU");
  reader.beginSampling();
  EXPECT_FALSE(reader.active());
  EXPECT_EQ(reader.repeatTask(), nullptr);
  ticker->advance(Millis(10000));
  EXPECT_EQ(reader.samples, 1);
  reader.unlockSampling();
  reader.beginSampling();
  ASSERT_NE(reader.repeatTask(), nullptr);
  EXPECT_TRUE(reader.active());
}

TEST_F(KitTest, BeginSamplingMakesOneRepeaterOfWholeSeconds) {
  store.setString("CPU_updateInterval", "2.7");
  CountingReader reader(false, nullptr, env());
  reader.unlockSampling();
  reader.storedInterval("CPU");
  reader.beginSampling();
  reader.beginSampling();
  ASSERT_NE(reader.repeatTask(), nullptr);
  EXPECT_EQ(reader.repeatTask()->seconds(), 2);
  EXPECT_EQ(ticker->scheduledCount(), 2u) << "one first read and one repeater";
  ticker->advance(Millis(0));
  EXPECT_EQ(reader.samples, 1) << "the first read comes at once, once";
  ticker->advance(Millis(4000));
  EXPECT_EQ(reader.samples, 3);

  reader.endSampling();
  EXPECT_EQ(reader.repeatTask(), nullptr);
  EXPECT_EQ(ticker->scheduledCount(), 0u);
  reader.beginSampling();
  ticker->advance(Millis(0));
  EXPECT_EQ(reader.samples, 4) << "a fresh first read after endSampling";
  EXPECT_NE(reader.repeatTask(), nullptr);
}

TEST_F(KitTest, RescheduleWithRestartCallsAtOnceThenEveryPeriod) {
  int calls = 0;
  Repeater repeater(ticker, 1, [&] { ++calls; });
  EXPECT_EQ(repeater.state(), RepeaterState::paused);
  repeater.startTimer();
  repeater.reschedule(3, true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(repeater.state(), RepeaterState::running);
  ticker->advance(Millis(2999));
  EXPECT_EQ(calls, 1);
  ticker->advance(Millis(1));
  EXPECT_EQ(calls, 2);
  ticker->advance(Millis(3000));
  EXPECT_EQ(calls, 3);
  repeater.reschedule(5, false);
  EXPECT_EQ(repeater.state(), RepeaterState::paused);
  ticker->advance(Millis(20000));
  EXPECT_EQ(calls, 3);
}

TEST(StoreTest, BoolValueFallsBackToTheDefault) {
  MemoryDefaults defaults;
  Store store(defaults);
  EXPECT_FALSE(store.boolValue("CPU_hyperhreading", false));
  store.setBool("CPU_hyperhreading", true);
  EXPECT_TRUE(store.boolValue("CPU_hyperhreading", false));
  store.setInt("n", 7);
  EXPECT_EQ(store.intValue("n", 0), 7);
  EXPECT_EQ(store.stringValue("n", ""), "7");
  store.removeAll();
  EXPECT_FALSE(store.exists("n"));
}

TEST(ThreadTickerTest, RunsTicksOnItsThreadAndCancelWaitsForARunningTick) {
  auto ticker = ThreadTicker::Create();
  std::mutex lock;
  std::condition_variable changed;
  int ticks = 0;
  auto timer = ticker->schedule(Millis(0), Millis(1), [&] {
    std::lock_guard<std::mutex> guard(lock);
    ++ticks;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return ticks >= 3; }));
  }
  timer.cancel();
  int after;
  {
    std::lock_guard<std::mutex> guard(lock);
    after = ticks;
  }
  EXPECT_EQ(ticker->scheduledCount(), 0u);
  // Nothing runs after cancel() returned: a one-off tick scheduled now is the next to run.
  std::atomic<bool> marker{false};
  auto once = ticker->schedule(Millis(0), Millis(0), [&] { marker = true; });
  while (!marker) std::this_thread::yield();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ticks, after);
}

// The real ticker takes its time from the clock it is given: on the fake clock a timer runs
// exactly when the test moves time past its due point, and stop() ends the wait at once.
TEST(ThreadTickerTest, WaitsOnTheInjectedClockAndStopsAtOnce) {
  using namespace std::chrono_literals;
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  auto ticker = ThreadTicker::Create(clock);
  std::atomic<int> ticks{0};
  auto timer = ticker->schedule(Millis(1000), Millis(1000), [&] { ++ticks; });
  auto waitingFor = [&](std::chrono::milliseconds pause) {
    return qyx::testing::WaitFor([&] {
      auto pauses = clock.Pauses();
      return clock.Sleepers() == 1 && !pauses.empty() && pauses.back() == pause;
    });
  };
  ASSERT_TRUE(waitingFor(1000ms));
  EXPECT_EQ(ticks, 0);
  clock.Advance(1000ms);
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return ticks == 1; }));
  ASSERT_TRUE(waitingFor(1000ms));
  ticker->stop();
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(ticks, 1);
}

// A tick that fails is logged by the task runner, which starts the ticker's task again; the
// failed timer does not count as running any more, so cancelling it returns.
TEST(ThreadTickerTest, AFailingTickLeavesTheTickerUsable) {
  using namespace std::chrono_literals;
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  auto ticker = ThreadTicker::Create(clock);
  std::atomic<int> calls{0};
  auto timer = ticker->schedule(Millis(0), Millis(1000), [&] {
    if (++calls == 1) throw std::runtime_error("sensor gone");
  });
  // The runner's pause before the restart.
  ASSERT_TRUE(qyx::testing::WaitFor([&] {
    auto pauses = clock.Pauses();
    return clock.Sleepers() == 1 && !pauses.empty() && pauses.back() == 100ms;
  }));
  auto cancelled = std::async(std::launch::async, [&] { timer.cancel(); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  std::atomic<bool> later{false};
  auto once = ticker->schedule(Millis(0), Millis(0), [&] { later = true; });
  clock.Advance(100ms);
  EXPECT_TRUE(qyx::testing::WaitFor([&] { return later.load(); }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zidi
