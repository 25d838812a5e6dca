#pragma once
// A process runner for tests: records every request and answers from a function the test sets
// (by default every run succeeds with exit status 0 and no output). Nothing is started.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/runner.h"

namespace platform::process::testing {

class FakeRunner final : public ProcessRunner {
 public:
  using Answer = std::function<qyx::Result<RunOutput>(const RunRequest&)>;

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  qyx::Result<RunOutput> Run(const RunRequest& request) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(request);
      answer = answer_;
    }
    if (!answer) return RunOutput{0, ""};
    return answer(request);
  }

  qyx::Status Launch(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    launches_.push_back(argv);
    return {};
  }
  // Recorded with the launches; the id is made up (no program runs).
  qyx::Result<pid_t> LaunchTracked(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    launches_.push_back(argv);
    return static_cast<pid_t>(100000 + launches_.size());
  }

  std::vector<RunRequest> Runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // The argument vectors of the runs, in order.
  std::vector<std::vector<std::string>> RunArgs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> args;
    for (const auto& run : runs_) args.push_back(run.argv);
    return args;
  }
  std::vector<std::vector<std::string>> Launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  mutable std::mutex mutex_;  // guards answer_, runs_ and launches_
  Answer answer_;
  std::vector<RunRequest> runs_;
  std::vector<std::vector<std::string>> launches_;
};

}  // namespace platform::process::testing
