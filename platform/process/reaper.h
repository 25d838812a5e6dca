#pragma once
// The one reaper of the process: collects children that were left running, whenever they end.
// One thread (started with the first child, joined when the process ends) waits on a pidfd per
// child and an event fd, so it wakes only when a child ends or a child is added.
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::process::internal {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes a child of this process; it is waited for when it ends.
  void Adopt(pid_t pid);
  std::size_t Count() const;

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 where the kernel has no pidfd: then the child is looked at once a second
  };
  void Loop();
  void Wake();

  int wake_fd_ = -1;
  mutable std::mutex children_mutex_;  // guards children_, stopping_ and thread_'s start
  std::vector<Child> children_;
  bool stopping_ = false;
  std::thread thread_;
};

// The reaper every runner hands its children to.
Reaper& TheReaper();

// A pidfd for `pid`, or -1 when the kernel has none.
int OpenPidFd(pid_t pid);

}  // namespace platform::process::internal
