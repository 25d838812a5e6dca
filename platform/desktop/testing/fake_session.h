#pragma once
// Fakes of the wake source, the autostart entry and the launcher for unit tests: they record what
// was asked and answer what the test set. Nothing reaches the bus, the disk or a child.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/autostart.h"
#include "platform/desktop/launcher.h"
#include "platform/desktop/wake.h"

namespace platform::desktop::testing {

class FakeWakeSource final : public WakeSource {
 public:
  qyx::Status start(std::function<void()> onWake) override {
    std::lock_guard lock(mutex_);
    if (!startError_.empty()) return qyx::Error{startError_};
    onWake_ = std::move(onWake);
    return {};
  }
  // Calls the callback as the bus thread would, on the caller's thread.
  void wake() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onWake_;
    }
    if (callback) callback();
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(onWake_);
  }
  void failStart(std::string error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::function<void()> onWake_;
  std::string startError_;
};

class FakeAutostart final : public Autostart {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  qyx::Result<AutostartStatus> registerEntry(const std::string& program,
                                             const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    return answer_;
  }
  void setAnswer(qyx::Result<AutostartStatus> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Call> calls_;
  qyx::Result<AutostartStatus> answer_{AutostartStatus::kEnabled};
};

class FakeLauncher final : public Launcher {
 public:
  struct Relaunch {
    std::chrono::milliseconds delay;
    std::vector<std::string> args;
  };
  qyx::Status relaunchLater(std::chrono::milliseconds delay, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    relaunches_.push_back({delay, args});
    if (!relaunchError_.empty()) return qyx::Error{relaunchError_};
    return {};
  }
  void failRelaunch(std::string error) {
    std::lock_guard lock(mutex_);
    relaunchError_ = std::move(error);
  }
  qyx::Status startBeside(const std::string& name) override {
    std::lock_guard lock(mutex_);
    started_.push_back(name);
    return {};
  }
  std::vector<Relaunch> relaunches() const {
    std::lock_guard lock(mutex_);
    return relaunches_;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Relaunch> relaunches_;
  std::vector<std::string> started_;
  std::string relaunchError_;
};

}  // namespace platform::desktop::testing
