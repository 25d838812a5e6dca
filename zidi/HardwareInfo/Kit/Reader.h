#pragma once
// The common shape of every hardware reader: the last value of one reading, a callback for each
// new value, a one-time set-up step and a sampling step, and optional periodic sampling on a
// Repeater whose period may come from the user defaults.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zidi/HardwareInfo/Kit/Log.h"
#include "zidi/HardwareInfo/Kit/NVML.h"
#include "zidi/HardwareInfo/Kit/Repeater.h"
#include "zidi/HardwareInfo/Kit/Store.h"
#include "qyx/clock.h"
#include "qyx/task.h"

namespace zidi {

class SMC;
class SystemKit;

enum class ModuleType { CPU, RAM, GPU, disk, sensors, network, battery, clock };

// What a reader reads from: the file-system root of /proc and /sys (a fixture tree in tests),
// the clock of its timers, the user defaults, the SMC, the system description and the loader of
// NVIDIA's library.
struct ReaderEnvironment {
  std::filesystem::path root = "/";
  qyx::utils::Clock* clock = &qyx::utils::SystemClock();
  Store* store = nullptr;
  SMC* smc = nullptr;
  const SystemKit* system = nullptr;
  NvmlClient::Loader nvml = LoadNvml;
};

// Swift's default text of a double: shortest round-trip digits, ".0" on whole numbers.
std::string DoubleText(double value);
// Swift's conversion of a whole text to a double: no blanks, the whole text a number.
std::optional<double> ParseDouble(const std::string& text);

class ReaderBase {
 public:
  virtual ~ReaderBase() = default;
  virtual void prepare() {}
  virtual void sample() {}
  virtual void shutDown() {}
  // The object description that names this reader in log lines: "<HardwareInfo.Name: 0x…>".
  std::string description() const;
  virtual std::string typeName() const = 0;
};

template <typename T>
class Reader : public ReaderBase {
 public:
  using Callback = std::function<void(const std::optional<T>&)>;

  Reader(ModuleType module, bool popup, bool history, Callback callback, ReaderEnvironment env)
      : callbackHandler_(std::move(callback)), popup_(popup), module_(module), history_(history),
        env_(std::move(env)) {}
  ~Reader() override { stopTimers(); }

  const std::optional<T>& value() const { return value_; }
  std::optional<double> interval() const { return interval_; }
  double defaultInterval() const { return defaultInterval_; }
  bool optional() const { return optional_; }
  bool popup() const { return popup_; }
  bool locked() const { return locked_; }
  bool initlizalized() const { return initlizalized_; }
  ModuleType module() const { return module_; }
  bool history() const { return history_; }
  const Repeater* repeatTask() const { return repeatTask_.get(); }
  bool active() const {
    std::lock_guard<std::mutex> guard(activeLock_);
    return active_;
  }

  void deliver(std::optional<T> value) {
    value_ = std::move(value);
    if (value_ && callbackHandler_) callbackHandler_(value_);
  }

  void storedInterval(const std::string& title) {
    if (interval_) return;
    std::string key = title + "_updateInterval";
    std::optional<std::string> text = DoubleText(defaultInterval_);
    if (env_.store && env_.store->exists(key)) text = env_.store->textOf(key);
    if (!text) return;
    if (auto parsed = ParseDouble(*text)) interval_ = *parsed;
  }

  void beginSampling() {
    if (popup_ && locked_) {
      scheduleFirstRead();
      return;
    }
    if (interval_ && !repeatTask_) {
      int seconds = wholeSeconds(*interval_);
      if (!popup_ && !optional_) {
        HW_LOG(debug, description(), "Set up update interval: " + std::to_string(seconds) + " sec");
      }
      repeatTask_ = std::make_unique<Repeater>(*env_.clock, seconds, [this] { sample(); });
    }
    if (!initlizalized_) {
      scheduleFirstRead();
      initlizalized_ = true;
    }
    if (repeatTask_ && repeatTask_->state() != RepeaterState::running) repeatTask_->startTimer();
    setActive(true);
  }

  void suspendSampling() {
    if (repeatTask_ && repeatTask_->state() == RepeaterState::running) repeatTask_->pauseTimer();
    setActive(false);
  }

  void endSampling() {
    suspendSampling();
    repeatTask_.reset();
    initlizalized_ = false;
  }

  void changeInterval(int seconds) {
    HW_LOG(debug, description(), "Set update interval: " + std::to_string(seconds) + " sec");
    interval_ = seconds;
    if (repeatTask_) repeatTask_->reschedule(seconds, true);
  }

  void lockSampling() { locked_ = true; }
  void unlockSampling() { locked_ = false; }

 protected:
  // The concrete reader calls this at the end of its constructor: set-up, then the log line.
  void initialize() {
    prepare();
    HW_LOG(debug, description(), "Successfully initialize reader");
  }

  // A concrete reader calls this first in its destructor: a tick still running sample() is waited
  // for while the reader is whole, and none starts after.
  void stopTimers() {
    repeatTask_.reset();
    firstRead_.reset();
  }

  const ReaderEnvironment& env() const { return env_; }
  std::optional<T> value_;
  Callback callbackHandler_;

 private:
  // An interval that is not a finite number of seconds within int range makes a one-second
  // repeater rather than an undefined conversion.
  static int wholeSeconds(double interval) {
    if (!std::isfinite(interval) || interval < 1 || interval > 86400.0 * 365) return 1;
    return static_cast<int>(interval);
  }
  // One read at once on a task of its own; a read still running is waited for first.
  void scheduleFirstRead() {
    firstRead_.reset();
    firstRead_ = qyx::utils::RunTaskSafe([this] { sample(); }, qyx::utils::Backoff{}, *env_.clock);
  }
  void setActive(bool active) {
    std::lock_guard<std::mutex> guard(activeLock_);
    active_ = active;
  }

  std::optional<double> interval_;
  double defaultInterval_ = 1.0;
  bool optional_ = false;
  bool popup_ = false;
  ModuleType module_;
  bool history_ = false;
  std::unique_ptr<Repeater> repeatTask_;
  bool locked_ = true;
  bool initlizalized_ = false;
  mutable std::mutex activeLock_;  // guards active_
  bool active_ = false;
  ReaderEnvironment env_;
  std::unique_ptr<qyx::utils::Task> firstRead_;
};

}  // namespace zidi
