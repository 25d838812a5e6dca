#pragma once
// The locks of config.json's writers: the turn to write within this process, and the flock on
// config.json.lock beside the file that every program's writer takes. Waits for either end early
// when they are interrupted or the writes stop.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qyx/result.h"
#include "qyx/unique_fd.h"

namespace qyx::config::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the writes of this process wait for, and what ends those waits early: the turn to write
// (one write at a time, file I/O included) and another program's hold on config.json.lock.
struct Waits {
  std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  bool write_busy = false;   // a write of this process has its turn
  bool interrupted = false;  // InterruptLockWaits, until ResumeLockWaits
  bool stopping = false;     // StopWrites: for good
  int for_another_program = 0;  // writes waiting now for a hold another process keeps

  bool EndEarly() const { return interrupted || stopping; }
};

Waits& TheWaits();

// The turn to write, held while alive. With a deadline the wait gives up at it, or at once when
// the waits are interrupted; without one it waits for the write in progress whatever happens
// (that write is itself bounded by its deadline).
class WriteTurn {
 public:
  explicit WriteTurn(std::optional<SteadyTime> deadline);
  ~WriteTurn();
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  bool held() const { return held_; }

 private:
  bool held_ = false;
};

inline constexpr char kWritesStopped[] = "configuration writes stopped: the program is ending";

// Why a write did not get its turn.
std::string NoTurnError();

// Holds an exclusive flock on config.json.lock while alive.
class FileLock {
 public:
  // Waits for the lock until the deadline (or until the waits are interrupted), trying again in
  // growing steps: the kernel gives no wait with a time-out on an flock. The error is kLockedError
  // when the lock stayed another's.
  static Result<std::unique_ptr<FileLock>> Take(const std::string& lock_path, SteadyTime deadline);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  UniqueFd fd_;  // closing the descriptor releases the lock
};

// config.json.lock for config.json.
std::string LockPath(const std::string& path);

// When a write that starts now stops waiting for another program's lock.
SteadyTime LockDeadline();

}  // namespace qyx::config::internal
