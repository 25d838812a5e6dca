#include "qyx/task.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "qyx/logger.h"
#include "qyx/thread_name.h"

namespace qyx::utils {

struct Task::State {
  std::string name;  // the thread's name; empty: the creator's
  std::function<void(std::stop_token)> fn;
  Backoff backoff;
  Clock* clock = nullptr;
  std::stop_source stop;
  std::mutex mutex;  // guards finished
  bool finished = false;
  std::thread thread;
};

namespace {

std::string CurrentStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += symbols[i];
  }
  std::free(symbols);
  return out;
}

void RunWithRestarts(const std::shared_ptr<Task::State>& state) {
  if (!state->name.empty()) NameThisThread(state->name);
  const std::stop_token token = state->stop.get_token();
  std::chrono::milliseconds pause = state->backoff.initial;
  // The first run happens even when a stop came before the thread got going, so what a task
  // does on a stop (a reader reporting its closed device) never depends on thread scheduling.
  for (bool first = true; first || !token.stop_requested(); first = false) {
    const auto started = state->clock->Now();
    std::string panic;
    try {
      state->fn(token);
      break;
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown failure";
    }
    QLOG_ERROR("Panic: %s", panic.c_str());
    QLOG_ERROR("Stack: %s", CurrentStack().c_str());
    if (state->clock->Now() - started >= state->backoff.healthy) {
      pause = state->backoff.initial;
    }
    if (!state->clock->SleepFor(pause, token)) break;
    pause = std::min(pause * 2, state->backoff.max);
  }
  std::lock_guard lock(state->mutex);
  state->finished = true;
}

// Joins handed-over tasks one after another on its own thread; joined itself at process exit.
class Joiner {
 public:
  ~Joiner() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Add(std::unique_ptr<Task> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      ++added_;
      if (!thread_.joinable()) thread_ = std::thread([this] {
        NameThisThread("task-joiner");
        Run();
      });
    }
    wake_.notify_all();
  }
  void WaitUntilJoined() {
    std::unique_lock lock(mutex_);
    const uint64_t target = added_;
    joined_cv_.wait(lock, [&] { return joined_ >= target; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task.reset();
      lock.lock();
      ++joined_;
      joined_cv_.notify_all();
    }
  }

  std::mutex mutex_;  // guards queue_, ending_, the counts and the start of thread_
  std::condition_variable wake_;
  std::condition_variable joined_cv_;
  uint64_t added_ = 0;   // tasks handed over so far
  uint64_t joined_ = 0;  // of those, joined (in the order they were handed over)
  std::deque<std::unique_ptr<Task>> queue_;
  bool ending_ = false;
  std::thread thread_;
};

Joiner& TheJoiner() {
  static Joiner joiner;
  return joiner;
}

}  // namespace

void StopAndJoinLater(std::unique_ptr<Task> task) {
  if (!task) return;
  task->RequestStop();
  TheJoiner().Add(std::move(task));
}

void JoinHandedOverTasks() { TheJoiner().WaitUntilJoined(); }

Task::Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

Task::~Task() {
  RequestStop();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // The task dropped its own owner (e.g. a handler that released the device it reads). It is
    // about to return and holds its state itself, so letting it finish unjoined is safe.
    state_->thread.detach();
    return;
  }
  Join();
}

void Task::RequestStop() { state_->stop.request_stop(); }

void Task::Join() {
  if (state_->thread.get_id() == std::this_thread::get_id()) return;
  if (state_->thread.joinable()) state_->thread.join();
}

bool Task::Finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::unique_ptr<Task> RunTaskSafe(std::function<void(std::stop_token)> task, Backoff backoff, Clock& clock) {
  return RunTaskSafe(std::string_view(), std::move(task), backoff, clock);
}

std::unique_ptr<Task> RunTaskSafe(std::function<void()> task, Backoff backoff, Clock& clock) {
  return RunTaskSafe(std::string_view(), std::move(task), backoff, clock);
}

std::unique_ptr<Task> RunTaskSafe(std::string_view name, std::function<void(std::stop_token)> task, Backoff backoff,
                                  Clock& clock) {
  auto state = std::make_shared<Task::State>();
  state->name = std::string(name);
  state->fn = std::move(task);
  state->backoff = backoff;
  state->clock = &clock;
  state->thread = std::thread([state] { RunWithRestarts(state); });
  return std::make_unique<Task>(state);
}

std::unique_ptr<Task> RunTaskSafe(std::string_view name, std::function<void()> task, Backoff backoff, Clock& clock) {
  return RunTaskSafe(name, [fn = std::move(task)](std::stop_token) { fn(); }, backoff, clock);
}

}  // namespace qyx::utils
