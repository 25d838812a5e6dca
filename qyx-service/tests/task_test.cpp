// The restarting task runner: panic lines, growing pauses, reset after a healthy run, stopping.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qyx-service/utils/task.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RunTaskSafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }
  void TearDown() override { qyx::log::InitLogger(); }
  std::shared_ptr<testsupport::CapturedLog> log_;
};

// Runs a task whose nth run (from 1) does script(n); returns the start time of each run.
struct Runs {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
};

TEST_F(RunTaskSafeTest, FailingTaskIsRestartedAfterGrowingPausesUntilItReturns) {
  Runs runs;
  auto task = qyx::utils::RunTaskSafe(
      [&] {
        std::unique_lock lock(runs.mutex);
        runs.starts.push_back(Clock::now());
        const size_t n = runs.starts.size();
        lock.unlock();
        if (n <= 4) throw std::runtime_error("boom " + std::to_string(n));
      },
      qyx::utils::Backoff{10ms, 40ms, 10s});
  ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
  task.reset();
  ASSERT_EQ(runs.starts.size(), 5u);
  const std::chrono::milliseconds expected_pauses[] = {10ms, 20ms, 40ms, 40ms};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(runs.starts[i + 1] - runs.starts[i], expected_pauses[i]) << "pause " << i;
    EXPECT_EQ(log_->Count("Panic: boom " + std::to_string(i + 1)), 1);
  }
  EXPECT_EQ(log_->Count("Panic: "), 4);
  EXPECT_EQ(log_->Count("Stack: "), 4);
}

TEST_F(RunTaskSafeTest, PauseStartsOverAfterAHealthyRun) {
  Runs runs;
  auto task = qyx::utils::RunTaskSafe(
      [&] {
        std::unique_lock lock(runs.mutex);
        runs.starts.push_back(Clock::now());
        const size_t n = runs.starts.size();
        lock.unlock();
        if (n == 4) std::this_thread::sleep_for(120ms);  // a healthy run
        if (n <= 4) {
          std::lock_guard end_lock(runs.mutex);
          runs.ends.push_back(Clock::now());
        }
        if (n <= 4) throw std::runtime_error("again");
      },
      qyx::utils::Backoff{20ms, 10s, 100ms});
  ASSERT_TRUE(testsupport::WaitFor([&] { return task->Finished(); }));
  task.reset();
  ASSERT_EQ(runs.starts.size(), 5u);
  EXPECT_GE(runs.starts[3] - runs.ends[2], 80ms);   // 20, 40, 80: growing
  EXPECT_LT(runs.starts[4] - runs.ends[3], 150ms);  // would be 160 without the reset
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
  const auto start = Clock::now();
  task.reset();
  EXPECT_LT(Clock::now() - start, 1s);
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
  std::atomic<bool> saw_stop{false};
  auto task = qyx::utils::RunTaskSafe([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(task->Finished());
  task.reset();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(log_->Count("Panic: "), 0);
}

}  // namespace
