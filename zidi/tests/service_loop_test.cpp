// The service loop: the pause between two lives doubles from 1 s to 60 s and starts again after a
// healthy life; a stop ends a pause or a life at once and joins the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "zidi/ServiceLoop.h"
#include "tests/support/fake_clock.h"

namespace zidi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServiceLoopTest, NextPauseDoublesUpToAMinuteAndResetsAfterAHealthyLife) {
  struct Case {
    seconds previous;
    seconds life;
    seconds next;
  };
  const Case cases[] = {
      {seconds(0), seconds(0), seconds(1)},   {seconds(1), seconds(0), seconds(2)},
      {seconds(2), seconds(5), seconds(4)},   {seconds(32), seconds(0), seconds(60)},
      {seconds(60), seconds(59), seconds(60)}, {seconds(60), seconds(60), seconds(1)},
      {seconds(8), seconds(3600), seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceLoop::NextPause(c.previous, c.life), c.next)
        << c.previous.count() << " s after a life of " << c.life.count() << " s";
  }
}

// Lives that end at once (another service of the user holds the lock) are spaced 1, 2, 4 ... 60 s;
// a life of a minute or more brings the pause back to 1 s. The stop ends the life that runs and no
// further one starts.
TEST(ServiceLoopTest, LivesAreSpacedAndTheStopJoins) {
  qyx::testing::FakeClock clock(qyx::testing::FakeClock::Mode::kJump);
  std::mutex mutex;
  std::condition_variable changed;
  int lives = 0;
  bool released = false;
  int stops = 0;
  ServiceLoop::Hooks hooks;
  hooks.start = [&]() -> std::int64_t {
    std::unique_lock lock(mutex);
    ++lives;
    changed.notify_all();
    if (lives == 9) clock.Advance(seconds(61));  // one healthy life
    if (lives == 11) changed.wait(lock, [&] { return released; });  // serves until stopped
    return 0;
  };
  hooks.stop = [&] {
    std::lock_guard lock(mutex);
    ++stops;
    released = true;
    changed.notify_all();
  };
  {
    ServiceLoop loop(hooks, clock);
    loop.start();
    loop.start();  // a second start does nothing
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, seconds(10), [&] { return lives == 11; }));
    }
    loop.stop();
    loop.stop();
  }
  EXPECT_EQ(lives, 11);
  EXPECT_EQ(stops, 1);
  const std::vector<milliseconds> want = {seconds(1), seconds(2),  seconds(4), seconds(8), seconds(16),
                                          seconds(32), seconds(60), seconds(60), seconds(1), seconds(2)};
  EXPECT_EQ(clock.Pauses(), want);
}

TEST(ServiceLoopTest, AStopDuringAPauseEndsItWithoutAnotherLife) {
  qyx::testing::FakeClock clock(qyx::testing::FakeClock::Mode::kStep);
  std::atomic<int> lives{0};
  ServiceLoop loop({[&]() -> std::int64_t { return ++lives, 0; }, [] {}}, clock);
  loop.start();
  ASSERT_TRUE(clock.WaitSleepers(1));
  loop.stop();
  EXPECT_EQ(lives.load(), 1);
}

TEST(ServiceLoopTest, StopBeforeStartRunsNothing) {
  qyx::testing::FakeClock clock;
  int lives = 0, stops = 0;
  ServiceLoop loop({[&]() -> std::int64_t { return ++lives, 0; }, [&] { ++stops; }}, clock);
  loop.stop();
  loop.start();
  EXPECT_EQ(lives, 0);
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace zidi
