/*
 * Serialises writers in two layers: WriteTurn admits one write at a time within the process, and
 * FileLock holds an flock against other processes. Both wait on the one condition variable in
 * Waits, whose mutex guards the flags. InterruptLockWaits sets a flag and wakes the waiters, which
 * then give up unless they wait for a turn without a deadline.
 */
#include "config_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qyx/config.h"

namespace qyx::config {
namespace internal {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Waits& TheWaits() {
  static Waits waits;
  return waits;
}

WriteTurn::WriteTurn(std::optional<SteadyTime> deadline) {
  Waits& w = TheWaits();
  std::unique_lock<std::mutex> lock(w.mutex);
  if (deadline) {
    w.changed.wait_until(lock, *deadline, [&w] { return !w.write_busy || w.EndEarly(); });
    // A turn that is free is taken even if the waits were interrupted; only one still busy leaves
    // held_ false, which callers must check.
    if (w.write_busy) return;
  } else {
    w.changed.wait(lock, [&w] { return !w.write_busy; });
  }
  w.write_busy = true;
  held_ = true;
}

WriteTurn::~WriteTurn() {
  if (!held_) return;
  Waits& w = TheWaits();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.write_busy = false;
  }
  // All waiters are woken because FileLock::Take sleeps on the same variable: a single
  // notification could go to it and leave a waiting writer asleep.
  w.changed.notify_all();
}

std::string NoTurnError() {
  Waits& w = TheWaits();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.stopping ? kWritesStopped : kLockedError;
}

Result<std::unique_ptr<FileLock>> FileLock::Take(const std::string& lock_path, SteadyTime deadline) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error{ErrnoText("open " + lock_path)};
  // Owned from here on, so each return below closes the descriptor.
  auto lock = std::unique_ptr<FileLock>(new FileLock(fd));
  Waits& w = TheWaits();
  bool counted = false;
  // Takes the mutex itself, so it must be called with hold released.
  auto uncount = [&w, &counted] {
    if (!counted) return;
    std::lock_guard<std::mutex> hold(w.mutex);
    --w.for_another_program;
    counted = false;
  };
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // The text is built before uncount, whose locking could change errno.
      Error failed{ErrnoText("lock " + lock_path)};
      uncount();
      return failed;
    }
    std::unique_lock<std::mutex> hold(w.mutex);
    if (!counted) {
      ++w.for_another_program;
      counted = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || w.EndEarly()) {
      hold.unlock();
      uncount();
      return Error{kLockedError};
    }
    w.changed.wait_until(hold, std::min(deadline, now + step), [&w] { return w.EndEarly(); });
    // Sleeps grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, each cut short at the deadline.
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  uncount();
  return lock;
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

SteadyTime LockDeadline() { return std::chrono::steady_clock::now() + kLockWait; }

}  // namespace internal

using internal::TheWaits;
using internal::Waits;

bool WaitingForAnotherProgram() {
  Waits& w = TheWaits();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.for_another_program > 0;
}

void InterruptLockWaits() {
  Waits& w = TheWaits();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.interrupted = true;
  }
  w.changed.notify_all();
}

void ResumeLockWaits() {
  Waits& w = TheWaits();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.interrupted = false;
}

}  // namespace qyx::config
