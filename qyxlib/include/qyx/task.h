#pragma once
// The restarting task runner for long-lived tasks (the service's, the tickers'): a task whose function fails
// (an escaping exception) is logged with "Panic: " and "Stack: " lines and started again after a
// pause that grows from 100 ms to 5 s and falls back after a long healthy run, so a task that
// fails at once every time cannot flood the log or spin a core.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "qyx/clock.h"

namespace qyx::utils {

struct Backoff {
  std::chrono::milliseconds initial{100};
  std::chrono::milliseconds max{5000};
  // A run at least this long counts as healthy: the next pause starts again from `initial`.
  std::chrono::milliseconds healthy{30000};
};

// Owns one task's thread. Destroying it requests a stop and joins the thread, so a task never
// outlives its owner; a function that should end on request takes the std::stop_token.
class Task {
 public:
  struct State;
  explicit Task(std::shared_ptr<State> state);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void RequestStop();
  // Waits for the task to end (at once when called from the task itself).
  void Join();
  // The function returned normally (or a stop ended the restarts).
  bool Finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the function on a thread of its own and returns at once. Returning normally ends the
// task; an escaping failure restarts it (see above) until a stop is requested. The pauses
// between restarts, and the length of a run, are taken on `clock`.
[[nodiscard]] std::unique_ptr<Task> RunTaskSafe(std::function<void(std::stop_token)> task,
                                                Backoff backoff = {}, Clock& clock = SystemClock());
[[nodiscard]] std::unique_ptr<Task> RunTaskSafe(std::function<void()> task, Backoff backoff = {},
                                                Clock& clock = SystemClock());
// The same, on a thread named `name` (qyx::NameThisThread: at most 15 characters are kept).
[[nodiscard]] std::unique_ptr<Task> RunTaskSafe(std::string_view name, std::function<void(std::stop_token)> task,
                                                Backoff backoff = {}, Clock& clock = SystemClock());
[[nodiscard]] std::unique_ptr<Task> RunTaskSafe(std::string_view name, std::function<void()> task,
                                                Backoff backoff = {}, Clock& clock = SystemClock());

// Requests the task's stop now and joins it on a process-wide joiner thread, so an owner that
// holds a lock the task may be waiting for (e.g. a reader inside its event handler) never waits
// for it. The joiner finishes every handed-over task before the process ends.
void StopAndJoinLater(std::unique_ptr<Task> task);

// Waits until every task handed to StopAndJoinLater so far has ended and been joined. Never call
// it from such a task or while holding a lock one of them may wait for.
void JoinHandedOverTasks();

}  // namespace qyx::utils
