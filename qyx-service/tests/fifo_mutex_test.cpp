// The command lock's order: waiters are served in the order they came, and one that lets go and
// asks again at once queues behind those already waiting (a plain mutex lets it take the lock
// again before them, which is how some clients' waits grew to seconds under load).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qyx-service/service/fifo_mutex.h"

namespace {

using qyx::service::FifoMutex;

// Waits (without sleeping) until `n` threads are queued on `lock`, or `unless` is set.
void AwaitWaiting(const FifoMutex& lock, size_t n, const std::atomic<bool>& unless = false) {
  while (lock.Waiting() != n && !unless) std::this_thread::yield();
}

TEST(FifoMutexTest, WaitersAreServedInTheOrderTheyCame) {
  struct Case {
    const char* name;
    int waiters;
    int again;            // waiter that asks again at once after its turn (-1: none)
    bool holder_again;    // the first holder asks again at once when it lets go
    std::string want;     // the order of turns: waiter numbers, "H" for the holder's second turn
  };
  const Case cases[] = {
      {"one waiter", 1, -1, false, "0"},
      {"five waiters", 5, -1, false, "01234"},
      {"the holder asks again", 3, -1, true, "012H"},
      {"a served waiter asks again", 4, 0, false, "01230"},
      {"the holder and a middle waiter ask again", 4, 2, true, "0123H2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoMutex lock;
    std::mutex order_mutex;
    std::string order;
    std::atomic<bool> holder_served{false};  // ends the wait below should the holder jump the queue
    auto turn = [&](const std::string& who) {
      std::lock_guard g(order_mutex);
      order += who;
    };
    lock.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
      threads.emplace_back([&, i] {
        lock.lock();
        turn(std::to_string(i));
        // The holder's second ask is queued while the first waiter has the lock, so its place
        // never depends on how fast the waiters run.
        if (i == 0 && c.holder_again) AwaitWaiting(lock, static_cast<size_t>(c.waiters), holder_served);
        lock.unlock();
        if (i == c.again) {
          lock.lock();
          turn(std::to_string(i));
          lock.unlock();
        }
      });
      AwaitWaiting(lock, static_cast<size_t>(i + 1));
    }
    lock.unlock();
    if (c.holder_again) {
      lock.lock();
      turn("H");
      holder_served = true;
      lock.unlock();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, c.want);
    EXPECT_EQ(lock.Waiting(), 0u);
  }
}

TEST(FifoMutexTest, TryLockNeverJumpsTheQueue) {
  FifoMutex lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  std::thread waiter([&] {
    lock.lock();
    lock.unlock();
  });
  AwaitWaiting(lock, 1);
  lock.unlock();  // handed to the waiter, never free in between
  waiter.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
