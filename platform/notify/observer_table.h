#pragma once
// The observer bookkeeping every centre shares: registration order per name, and removal that
// waits for running callbacks of the removed observer (except the caller's own).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/notify.h"

namespace platform::notify::internal {

class ObserverTable : public std::enable_shared_from_this<ObserverTable> {
 public:
  // `onRemoved` runs once after the observer is gone, unless the table itself is gone by then.
  Observer add(const std::string& name, Callback callback, std::function<void()> onRemoved = {});
  // Calls the observers of `name` in registration order on the calling thread, no lock held.
  void dispatch(const std::string& name, const UserInfo& userInfo);
  std::size_t count(const std::string& name) const;

  struct Entry;
  void remove(const std::shared_ptr<Entry>& entry);

 private:
  mutable std::mutex entriesMutex_;  // guards entries_ and every entry's removed/running
  std::condition_variable callbackReturned_;
  std::map<std::string, std::vector<std::shared_ptr<Entry>>> entries_;
};

// Checks that a name can be posted or observed: not empty, no NUL.
qyx::Status CheckName(const std::string& name);

}  // namespace platform::notify::internal
