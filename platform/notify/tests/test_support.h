/*
 * Gives tests ways to wait for work on other threads or in another process without fixed sleeps.
 * Recorder and Gate change their state under a mutex and wake waiters, whose predicates look at
 * that state under the same mutex. GuardLines swaps the process-wide guard reporter for its own
 * lifetime, and Child owns a process id and the read end of a pipe until it is destroyed.
 */
#pragma once
// Small helpers shared by this module's tests: a thread-safe recorder of deliveries with
// condition waits, and a child process started from an argument vector.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify/notify.h"
#include "qyx/guarded.h"

extern char** environ;

namespace platform::notify::test {

// An upper bound, not a delay: a wait returns as soon as its condition holds, so only a failing
// test spends the whole time.
inline constexpr auto kWait = std::chrono::seconds(10);

struct Delivery {
  std::string name;
  UserInfo userInfo;
  std::thread::id thread;
};

// The callback captures this object, so the recorder must outlive every registration that uses it.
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
    // The count is the total since construction and is tested before sleeping, so earlier
    // deliveries count. After waitFor(1), waiting for one more means waitFor(2).
    return changed_.wait_for(lock, kWait, [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can loop over it without the lock while more deliveries
    // arrive.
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
  // The reporter is a plain function with no object to point to, so the lines are static and
  // shared. Nested instances must end in reverse order to restore the right reporter.
  GuardLines() { previous_ = qyx::SetGuardReporter(&Collect); }
  ~GuardLines() { qyx::SetGuardReporter(previous_); }
  GuardLines(const GuardLines&) = delete;
  GuardLines& operator=(const GuardLines&) = delete;
  static std::vector<std::string> Take() {
    std::lock_guard lock(Mutex());
    // Empties the store as it reads it, so a line is handed out once.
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
    // Set under the lock, so a waiter cannot miss the wake-up between testing the flag and going
    // to sleep.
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

// A child process with its standard output on a pipe.
class Child {
 public:
  static std::optional<Child> Spawn(const std::vector<std::string>& args) {
    int fds[2];
    // Both ends close on exec, so this child and later ones inherit no stray copy. The duplicate
    // placed on standard output does not carry the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers refer to the strings in `args`, which outlive the spawn call. The first one
    // names the program.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The error comes back as the return value. The parent's write end is already closed; if it
    // stayed open, the reader would never see end of output.
    if (rc != 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    return Child(pid, fds[0]);
  }

  // Leaves -1 in the source, so its destructor neither closes the pipe nor kills the child.
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)),
        buffer_(std::move(other.buffer_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The next line of standard output, or nothing at end of output or time-out.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // One read may bring several lines or part of one. With "a\nb\nc" buffered, two calls return
      // "a" and "b" without reading, and "c" waits for its newline.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      // A time-out or an interrupting signal goes back to the top, where the time left is worked
      // out again from the fixed deadline.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // Exit status, or -1 when it did not end normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The id may be reused once the child is reaped, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
  std::string buffer_;
};

}  // namespace platform::notify::test
