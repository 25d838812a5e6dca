#pragma once
// A mutex that is handed to its waiters in the order they came. A plain mutex lets a thread that
// lets go and asks again at once (a client sending request after request) take it before the
// threads already waiting, so under load some waits grow without bound; here an unlock hands the
// lock straight to the longest waiter, and a new locker queues behind everyone waiting.
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace qyx::service {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  void unlock();
  // Takes the lock only when it is free and nobody waits for it.
  bool try_lock();

  // How many threads wait for the lock now (for tests).
  size_t Waiting() const;

 private:
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
  };

  mutable std::mutex mutex_;  // guards the fields below
  bool held_ = false;
  std::list<Waiter*> queue_;  // in order of arrival; each waiter lives on its own thread's stack
};

}  // namespace qyx::service
