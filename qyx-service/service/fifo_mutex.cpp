#include "qyx-service/service/fifo_mutex.h"

namespace qyx::service {

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return;
  }
  Waiter me;
  queue_.push_back(&me);
  me.granted_cv.wait(lock, [&] { return me.granted; });
  // unlock() took us off the queue and left held_ set: the lock is ours.
}

void FifoMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Notified under mutex_: the waiter cannot see `granted`, return and end its Waiter before
  // this call is done with it.
  next->granted_cv.notify_one();
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

size_t FifoMutex::Waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qyx::service
