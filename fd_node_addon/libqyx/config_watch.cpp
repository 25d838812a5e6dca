/*
 * Runs one background thread that sleeps in poll on two descriptors: the inotify events of a
 * folder, and an eventfd that asks it to stop. Start opens both and launches the thread; Run picks
 * the events that carry the file's name and calls the callback on that same thread. Stop signals
 * the eventfd, joins the thread and closes the descriptors only after the join.
 */
#include "libqyx/config_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault_point.h"
#include "libqyx/archive_internal.h"
#include "qyx/guarded.h"
#include "qyx/thread_name.h"

namespace libqyx {

ConfigWatch::~ConfigWatch() { Stop(); }

// A task that ended by itself is still joinable, so a new Start is refused until Stop has joined
// it.
qyx::Status ConfigWatch::Start(const std::string& file_path, OnChange on_change) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_.joinable()) return qyx::Error{"watch already running"};
  auto slash = file_path.rfind('/');
  if (slash == std::string::npos) return qyx::Error{"not an absolute path: " + file_path};
  // "/config.json" has its slash at 0, where substr would give an empty folder, so the root is
  // spelled out.
  std::string folder = slash == 0 ? "/" : file_path.substr(0, slash);
  std::string name = file_path.substr(slash + 1);

  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return qyx::Error{std::string("inotify_init1: ") + std::strerror(errno)};
  // A write in place ends with IN_CLOSE_WRITE; an atomic replace arrives as IN_MOVED_TO.
  if (inotify_add_watch(ifd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::string err = std::string("inotify_add_watch ") + folder + ": " + std::strerror(errno);
    ::close(ifd);
    return qyx::Error{err};
  }
  int sfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sfd < 0) {
    ::close(ifd);
    return qyx::Error{std::string("eventfd: ") + std::strerror(errno)};
  }
  inotify_fd_ = ifd;
  stop_fd_ = sfd;
  task_ = std::thread(&ConfigWatch::Run, this, folder, name, file_path, std::move(on_change));
  return {};
}

void ConfigWatch::Stop() {
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    // The join happens outside the lock because Run takes mutex_ on entry; joining while holding
    // it could deadlock. Stop must not be called from on_change, where the thread would join
    // itself.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void ConfigWatch::Run(std::string folder, std::string name, std::string file_path, OnChange on_change) {
  qyx::NameThisThread("config-watch");
  int ifd;
  int sfd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ifd = inotify_fd_;
    sfd = stop_fd_;
  }
  alignas(inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {ifd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogDebug("Config watch error: %s", std::strerror(errno));
      return;
    }
    // Stop wins over file events that are ready in the same wake-up.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    ssize_t n = ::read(ifd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      LogDebug("Config watch error: %s", std::strerror(errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // ev->len counts the NUL padding after the name: a 16-byte header with len 16 moves off by
      // 32, onto the next event.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        LogDebug("Config watch ended: folder %s is gone", folder.c_str());
        return;
      }
      // Events were lost when the queue overflowed: the file may have changed meanwhile.
      if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name == ev->name)) {
        // Guarded for each event, so an exception from on_change ends that one report and not the
        // watch.
        qyx::Guarded("config watch", [&] {
          fd_addon::FaultPoint("config watch");
          on_change(file_path);
        });
      }
    }
  }
}

}  // namespace libqyx
