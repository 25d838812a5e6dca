#pragma once
// Small helpers shared by this module's tests: a thread-safe recorder of deliveries with
// condition waits, and a gate. Child programs, waits and environment overrides come from the
// shared test support.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify/notify.h"
#include "qyx/guarded.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace platform::notify::test {

inline constexpr auto kWait = qyx::testing::kDefaultWait;

struct Delivery {
  std::string name;
  UserInfo userInfo;
  std::thread::id thread;
};

class Recorder {
 public:
  Callback callback() {
    return [this](const std::string& name, const UserInfo& userInfo) {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({name, userInfo, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }
  // Waits until at least `count` deliveries arrived; false on time-out.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : deliveries_) out.push_back(d.name);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// Collects what the boundary guard reports while it lives.
class GuardLines {
 public:
  GuardLines() { previous_ = qyx::SetGuardReporter(&Collect); }
  ~GuardLines() { qyx::SetGuardReporter(previous_); }
  GuardLines(const GuardLines&) = delete;
  GuardLines& operator=(const GuardLines&) = delete;
  static std::vector<std::string> Take() {
    std::lock_guard lock(Mutex());
    return std::exchange(Lines(), {});
  }

 private:
  static void Collect(const char* where, const char* what) noexcept {
    std::lock_guard lock(Mutex());
    Lines().push_back(std::string(where) + ": " + what);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  qyx::GuardReporter previous_ = nullptr;
};

// A one-shot gate a callback can block on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitOpen(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace platform::notify::test
