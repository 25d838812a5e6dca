/*
 * Exercises the parts that sensor readers share: number texts, the settings store, the repeating
 * timer and the reader's life cycle. A small reader counts how often its hooks run, and a fake
 * clock lets the tests step through periods without real waiting. Samples may arrive from another
 * thread, so a test waits for a count or for a sleeping timer before it checks or advances
 * anything. Advancing the clock before the timer sleeps on it would make the counts unreliable.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "zidi/HardwareInfo/Kit/Reader.h"
#include "zidi/HardwareInfo/Kit/Repeater.h"
#include "zidi/HardwareInfo/Kit/Store.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

namespace zidi {
namespace {

using namespace std::chrono_literals;
using qyx::testing::FakeClock;

// Follows the pattern of the real readers: initialize() in the constructor body and stopTimers()
// in the destructor. The sample count is atomic because tests poll it while a timer may be raising
// it; prepared is raised during construction and needs no such care.
class CountingReader final : public Reader<int> {
 public:
  CountingReader(bool popup, Callback callback, ReaderEnvironment env)
      : Reader(ModuleType::CPU, popup, false, std::move(callback), std::move(env)) {
    initialize();
  }
  // Timers stop here, while this object is still whole; by the time the base destructor runs,
  // sample() of this class can no longer be called.
  ~CountingReader() override { stopTimers(); }
  std::string typeName() const override { return "CountingReader"; }
  void prepare() override { ++prepared; }
  void sample() override { ++samples; }
  int prepared = 0;
  std::atomic<int> samples{0};
};

// The store keeps using defaults, so defaults is declared first and destroyed later. Readers are
// locals of the tests and therefore go before the clock and store they use.
struct KitTest : ::testing::Test {
  FakeClock clock{FakeClock::Mode::kStep};
  MemoryDefaults defaults;
  Store store{defaults};
  ReaderEnvironment env() { return ReaderEnvironment{"/", &clock, &store, nullptr, nullptr}; }
  // Inside namespace zidi, testing means zidi::testing, which is why names of GoogleTest's
  // namespace are written with a leading ::.
  void tick(std::chrono::milliseconds step) { testing::TickOnce(clock, step); }
};

// Whole values keep a ".0", so 1000 prints as "1000.0", but a value in exponent form such as 1e+16
// gets none.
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
  // The capture must exist before the reader, since the line checked below is logged during
  // construction.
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
  // Only the beginning is compared; the hexadecimal digits after 0x are left open.
  EXPECT_EQ(log.lines()[0].category.rfind("<HardwareInfo.CountingReader: 0x", 0), 0u) << log.lines()[0].category;
}

TEST_F(KitTest, StoredIntervalReadsTheUserDefault) {
  {
    CountingReader reader(false, nullptr, env());
    reader.storedInterval("CPU");
    // With nothing stored, the interval becomes the default of 1 second.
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
  // A stored text that is no number leaves the interval unset, unlike a missing entry, which gives
  // the default.
  EXPECT_FALSE(reader.interval());
}

// An empty delivery neither reaches the callback nor sets a value.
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
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return reader.samples == 1; }));
  EXPECT_EQ(clock.Sleepers(), 0) << "no timer waits";
  // Unlocking alone starts nothing here; the repeater is created by the next beginSampling().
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
  // The second call must change nothing: a second repeater would show as an extra sample and an
  // extra pause.
  reader.beginSampling();
  ASSERT_NE(reader.repeatTask(), nullptr);
  // The fraction is cut off, not rounded: 2.7 becomes 2, not 3.
  EXPECT_EQ(reader.repeatTask()->seconds(), 2);
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return reader.samples == 1; })) << "the first read comes at once";
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_EQ(clock.Pauses(), std::vector<std::chrono::milliseconds>{2000ms}) << "one repeater of 2 s";
  tick(2000ms);
  tick(2000ms);
  EXPECT_EQ(reader.samples, 3) << "one first read, then one read a period";

  reader.endSampling();
  EXPECT_EQ(reader.repeatTask(), nullptr);
  EXPECT_EQ(clock.Sleepers(), 0);
  reader.beginSampling();
  // The three earlier samples plus one new first read make 4.
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return reader.samples == 4; })) << "a fresh first read after endSampling";
  EXPECT_NE(reader.repeatTask(), nullptr);
}

TEST_F(KitTest, RescheduleWithRestartCallsAtOnceThenEveryPeriod) {
  std::atomic<int> calls{0};
  Repeater repeater(clock, 1, [&] { ++calls; });
  EXPECT_EQ(repeater.state(), RepeaterState::paused);
  EXPECT_EQ(clock.Sleepers(), 0) << "a new repeater waits for nothing";
  repeater.startTimer();
  repeater.reschedule(3, true);
  // The single call comes from the restart, as the fake clock has not moved and no period has
  // passed.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(repeater.state(), RepeaterState::running);
  ASSERT_TRUE(clock.WaitSleepers(1));
  // Stops 1 ms short of the 3 s period to show that the timer does not fire early; the last
  // millisecond below completes it.
  clock.Advance(2999ms);
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_EQ(calls, 1);
  const int pauses = static_cast<int>(clock.Pauses().size());
  clock.Advance(1ms);
  // A further pause means the timer has gone back to waiting, so the callback of this period has
  // finished and the count is settled.
  ASSERT_TRUE(clock.WaitPauses(pauses + 1));
  EXPECT_EQ(calls, 2);
  tick(3000ms);
  EXPECT_EQ(calls, 3);
  // Without a restart, rescheduling leaves the repeater paused, so even 20 s, four periods of 5 s,
  // bring no call.
  repeater.reschedule(5, false);
  EXPECT_EQ(repeater.state(), RepeaterState::paused);
  EXPECT_EQ(clock.Sleepers(), 0);
  clock.Advance(20000ms);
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
  // A number stored as an integer can also be read back as text.
  EXPECT_EQ(store.stringValue("n", ""), "7");
  store.removeAll();
  EXPECT_FALSE(store.exists("n"));
}

}  // namespace
}  // namespace zidi
