#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tests/support/fake_clock.h"
#include "qyx/ticker.h"

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(TickerTest, TicksOncePerPeriodAndFirstAtOnceWhenAsked) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::atomic<int> ticks{0};
  {
    qyx::utils::Ticker t(2s, true, [&] { ++ticks; return true; }, clock);
    ASSERT_TRUE(clock.WaitPauses(1));
    EXPECT_EQ(ticks, 1);
    clock.Advance(1999ms);
    ASSERT_TRUE(clock.WaitPauses(1));
    EXPECT_EQ(ticks, 1);
    clock.Advance(1ms);
    ASSERT_TRUE(clock.WaitPauses(2));
    EXPECT_EQ(ticks, 2);
  }
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(TickerTest, StopWakesTheWaitAtOnce) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};  // time never moves: only the stop can end the wait
  std::atomic<int> ticks{0};
  qyx::utils::Ticker t(3600s, false, [&] { ++ticks; return true; }, clock);
  ASSERT_TRUE(clock.WaitSleepers(1));
  t.Stop();
  t.Join();
  EXPECT_EQ(ticks, 0);
}

constexpr std::chrono::seconds kCentury = std::chrono::hours(24 * 365 * 100);

TEST(TickerTest, PeriodRule) {
  struct Case {
    int64_t duration_ms;
    std::chrono::seconds period;
  };
  for (const Case& c : {Case{1500, 1s}, Case{999, 0s}, Case{0, 0s}, Case{-5000, 0s}, Case{5000, 5s},
                        Case{INT64_MIN, 0s}, Case{INT64_MAX, kCentury}}) {
    EXPECT_EQ(qyx::utils::PeriodOf(c.duration_ms), c.period) << c.duration_ms;
  }
}

TEST(TickerTest, HugestPeriodWaitsAheadInsteadOfWrappingIntoThePast) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::atomic<int> ticks{0};
  qyx::utils::Ticker t(qyx::utils::PeriodOf(INT64_MAX), false, [&] { ++ticks; return true; }, clock);
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_EQ(clock.Pauses(), std::vector<std::chrono::milliseconds>{kCentury});
  EXPECT_EQ(ticks, 0);
}

TEST(TickerTableTest, ReplacedTickerEndsAndTheNewOneRuns) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::atomic<int> a{0}, b{0};
  qyx::utils::TickerTable table;
  table.Start("SN", 1s, true, [&] { ++a; }, clock);
  ASSERT_TRUE(clock.WaitSleepers(1));
  table.Start("SN", 1s, true, [&] { ++b; }, clock);
  ASSERT_TRUE(clock.WaitPauses(2));  // asleep again after the new ticker's first tick
  EXPECT_EQ(table.Size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitPauses(3));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(table.Clear("SN"));
  EXPECT_FALSE(table.Clear("SN"));
  EXPECT_EQ(clock.Sleepers(), 0);
}

// A clear from another thread while the task is inside its tick (an exchange that holds a lock
// the task needs) waits for that tick only, never a period, and never deadlocks.
TEST(TickerTableTest, ClearWhileATickRunsJoinsAfterTheTick) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  qyx::utils::TickerTable table;
  std::atomic<bool> inside{false}, release{false};
  table.Start("SN", 1s, true, [&] {
    inside = true;
    while (!release) std::this_thread::yield();
  }, clock);
  while (!inside) std::this_thread::yield();
  std::thread clearer([&] { table.Clear("SN"); });
  while (table.Size() != 0) std::this_thread::yield();  // removed at once, joined after the tick
  release = true;
  clearer.join();
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(TickerTableTest, ManyStartsAndClearsLeaveNoThreads) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  qyx::utils::TickerTable table;
  const int before = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    table.Start("SN" + std::to_string(i % 3), 1s, i % 2 == 0, [] {}, clock);
    if (i % 5 == 0) table.ClearAll();
    if (i % 7 == 0) table.Clear("SN1");
  }
  table.ClearAll();
  // Threads of earlier tests may still be ending: the count must not stay above where it began.
  EXPECT_TRUE(testsupport::WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " > " << before;
}

// A table's tickers share one task: a thousand keys cost one thread, not a thousand, and each
// still ticks once per period.
TEST(TickerTableTest, ManyKeysShareOneThread) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::atomic<int> ticks{0};
  const int before = ThreadCount();
  {
    qyx::utils::TickerTable table;
    for (int i = 0; i < 1000; ++i) table.Start("SN" + std::to_string(i), 1s, false, [&] { ++ticks; }, clock);
    EXPECT_LE(ThreadCount(), before + 1);
    clock.Advance(1s);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ticks == 1000; })) << ticks;
    clock.Advance(1s);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ticks == 2000; })) << ticks;
    EXPECT_LE(ThreadCount(), before + 1);
    table.ClearAll();
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(clock.Sleepers(), 0);  // the task ended with the last ticker
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return ThreadCount() <= before; })) << ThreadCount() << " > " << before;
}

// On the one task, every key keeps its own period and the ticks due together run in start order.
TEST(TickerTableTest, EachKeyKeepsItsOwnPeriodOnTheSharedTask) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  std::mutex mutex;
  std::string order;
  std::atomic<int> ticks{0};
  auto tick = [&](char key) {
    return [&, key] {
      std::lock_guard lock(mutex);
      order += key;
      ++ticks;
    };
  };
  qyx::utils::TickerTable table;
  table.Start("A", 3s, false, tick('A'), clock);
  table.Start("B", 2s, false, tick('B'), clock);
  table.Start("C", 1s, true, tick('C'), clock);  // once at the start, then every second
  ASSERT_TRUE(testsupport::WaitFor([&] { return ticks == 1; }));
  const int want[] = {2, 4, 6, 8, 9, 12};  // ticks so far after each second
  for (int total : want) {
    clock.Advance(1s);
    ASSERT_TRUE(testsupport::WaitFor([&] { return ticks == total; })) << ticks << " of " << total;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, "CCBCACBCCABC");
}

// A tick that ends in a failure is logged by the task runner; the other keys tick on.
TEST(TickerTableTest, AFailingTickDoesNotStopTheOthers) {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kJump};
  auto log = std::make_shared<testsupport::CapturedLog>();
  qyx::log::InitLoggerWithWriter(log);
  std::atomic<int> good{0}, bad{0};
  {
    qyx::utils::TickerTable table;
    table.Start("bad", 1s, true, [&] {
      ++bad;
      throw std::runtime_error("tick failed");
    }, clock);
    table.Start("good", 1s, true, [&] { ++good; }, clock);
    ASSERT_TRUE(testsupport::WaitFor([&] { return good >= 3 && bad >= 3; })) << good << " " << bad;
    EXPECT_TRUE(table.Has("bad"));
  }
  EXPECT_GE(log->Count("Panic: tick failed"), 1);
  qyx::log::InitLogger();
}

}  // namespace
