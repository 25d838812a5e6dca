// The restarting task runner: panic lines, growing pauses, reset after a healthy run, stopping.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "log_capture.h"
#include "qyx/task.h"

namespace {

using namespace std::chrono_literals;

class RunTaskSafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }
  void TearDown() override { qyx::log::InitLogger(); }
  std::shared_ptr<testsupport::CapturedLog> log_;
};

TEST_F(RunTaskSafeTest, FailingTaskIsRestartedAfterGrowingPausesUntilItReturns) {
  qyx::testing::FakeClock clock;
  std::atomic<int> runs{0};
  auto task = qyx::utils::RunTaskSafe(
      [&] {
        const int n = ++runs;
        if (n <= 4) throw std::runtime_error("boom " + std::to_string(n));
      },
      qyx::utils::Backoff{10ms, 40ms, 10s}, clock);
  ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
  task.reset();
  EXPECT_EQ(runs.load(), 5);
  EXPECT_EQ(clock.Pauses(), (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 40ms}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(log_->Count("Panic: boom " + std::to_string(i)), 1);
  EXPECT_EQ(log_->Count("Panic: "), 4);
  EXPECT_EQ(log_->Count("Stack: "), 4);
}

TEST_F(RunTaskSafeTest, PauseStartsOverAfterAHealthyRun) {
  qyx::testing::FakeClock clock;
  std::atomic<int> runs{0};
  auto task = qyx::utils::RunTaskSafe(
      [&] {
        const int n = ++runs;
        if (n == 4) clock.Advance(120ms);  // a healthy run
        if (n <= 4) throw std::runtime_error("again");
      },
      qyx::utils::Backoff{20ms, 10s, 100ms}, clock);
  ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
  task.reset();
  EXPECT_EQ(runs.load(), 5);
  // 20, 40, 80 while failing at once; after the healthy fourth run 20 again, not 160.
  EXPECT_EQ(clock.Pauses(), (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 20ms}));
}

TEST_F(RunTaskSafeTest, AFailureOfAnyTypeIsLogged) {
  std::atomic<int> runs{0};
  auto task = qyx::utils::RunTaskSafe([&] {
    if (runs++ == 0) throw 42;
  }, qyx::utils::Backoff{1ms, 1ms, 10s});
  ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(log_->Count("Panic: unknown failure"), 1);
}

TEST_F(RunTaskSafeTest, DestroyingTheOwnerStopsRestartsAndJoins) {
  std::atomic<int> runs{0};
  auto task = qyx::utils::RunTaskSafe([&] {
    runs++;
    throw std::runtime_error("always");
  }, qyx::utils::Backoff{10s, 10s, 10s});
  ASSERT_TRUE(testsupport::WaitFor([&] { return log_->Count("Panic: always") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  task.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(runs.load(), 1);
}

// A stop that comes before the thread gets going must not skip the task: what the task does on
// a stop (a reader reporting its closed device) would otherwise depend on scheduling.
TEST_F(RunTaskSafeTest, AStartedTaskRunsOnceEvenWhenStoppedAtOnce) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    auto task = qyx::utils::RunTaskSafe([&](std::stop_token) { runs++; });
    task.reset();
  }
  EXPECT_EQ(runs.load(), 50);
}

TEST_F(RunTaskSafeTest, HandedOverTasksCanBeAwaited) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    qyx::utils::StopAndJoinLater(qyx::utils::RunTaskSafe([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      ended++;
    }));
  }
  qyx::utils::JoinHandedOverTasks();
  EXPECT_EQ(ended.load(), 5);
  qyx::utils::JoinHandedOverTasks();  // nothing handed over since: returns at once
}

TEST_F(RunTaskSafeTest, StopTokenEndsALongRunningTask) {
  std::atomic<bool> running{false};
  std::atomic<bool> saw_stop{false};
  auto task = qyx::utils::RunTaskSafe([&](std::stop_token stop) {
    running = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return running.load(); }));
  EXPECT_FALSE(task->Finished());  // it can only end on the stop
  task.reset();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(log_->Count("Panic: "), 0);
}

// The name a task is given is its thread's (cut to the 15 characters the kernel keeps), and a
// restarted run keeps it; a task given none has its creator's.
TEST_F(RunTaskSafeTest, ATaskRunsOnAThreadOfItsName) {
  auto name_of_thread = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  struct Case {
    const char* given;
    const char* seen;
  };
  for (const Case& c : {Case{"usb-reader", "usb-reader"}, Case{"a-name-longer-than-fifteen", "a-name-longer-t"}}) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> runs{0};
    auto task = qyx::utils::RunTaskSafe(c.given, [&] {
      {
        std::lock_guard lock(mutex);
        seen.push_back(name_of_thread());
      }
      if (++runs == 1) throw std::runtime_error("once");
    }, qyx::utils::Backoff{1ms, 1ms, 1s});
    ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{c.seen, c.seen}));
  }
  const std::string creator = name_of_thread();
  std::string unnamed;
  qyx::utils::RunTaskSafe([&] { unnamed = name_of_thread(); }).reset();
  EXPECT_EQ(unnamed, creator);
}

}  // namespace
