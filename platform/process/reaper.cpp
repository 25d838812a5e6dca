/*
 * Collects ended children on a background thread, so that whoever started them need not wait.
 * Adopt records a child under the mutex, starts the thread if none runs yet and writes to the
 * event fd, which makes the loop rebuild its poll set with the new child. The destructor stops the
 * loop through a flag and the same wake-up, and joins it before closing the descriptors it polls.
 */
#include "platform/process/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "qyx/thread_name.h"

namespace platform::process::internal {

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

Reaper::Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reaper::~Reaper() {
  // The thread is joined outside the lock: Loop takes the same mutex to see stopping_, so joining
  // while holding it would deadlock.
  std::thread thread;
  {
    std::lock_guard lock(children_mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  Wake();
  if (thread.joinable()) thread.join();
  // Children still running stay unreaped: the process is ending and init takes them.
  for (const Child& child : children_) {
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Reaper::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Reaper::Adopt(pid_t pid) {
  {
    std::lock_guard lock(children_mutex_);
    if (stopping_) return;
    children_.push_back({pid, OpenPidFd(pid)});
    if (!thread_.joinable()) thread_ = std::thread([this] {
      qyx::NameThisThread("reaper");
      Loop();
    });
  }
  Wake();
}

std::size_t Reaper::Count() const {
  std::lock_guard lock(children_mutex_);
  return children_.size();
}

void Reaper::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    bool without_pidfd = false;
    fds.clear();
    {
      std::lock_guard lock(children_mutex_);
      if (stopping_) return;
      // A child that has ended is collected here; waitpid with WNOHANG never blocks.
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
        // ECHILD means there is nothing left to wait for, so the entry is dropped like a collected
        // one.
        if (got == it->pid || (got < 0 && errno == ECHILD)) {
          if (it->pidfd >= 0) ::close(it->pidfd);
          it = children_.erase(it);
          continue;
        }
        if (it->pidfd >= 0) {
          fds.push_back({it->pidfd, POLLIN, 0});
        } else {
          without_pidfd = true;
        }
        ++it;
      }
    }
    fds.push_back({wake_fd_, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), without_pidfd || wake_fd_ < 0 ? 1000 : -1);
    if (ready < 0 && errno != EINTR) return;
    uint64_t count = 0;
    // Resets the counter, otherwise the next poll would return at once. With nothing to read, the
    // non-blocking fd gives EAGAIN and the loop ends.
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace platform::process::internal
