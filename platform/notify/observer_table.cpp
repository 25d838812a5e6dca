/*
 * Keeps a list of observers per name and runs their callbacks unlocked, while removal can still
 * wait for them. add() shares an entry between the list and the returned token. dispatch() copies
 * the list, then marks its thread in the entry's running list around each call. remove() sets the
 * removed flag, so no new call starts, and sleeps until the marks of other threads are gone.
 */
#include "platform/notify/observer_table.h"

#include <algorithm>
#include <utility>

#include "qyx/guarded.h"

namespace platform::notify::internal {

struct ObserverTable::Entry {
  std::string name;
  Callback callback;
  bool removed = false;
  // Threads inside this entry's callback right now (a thread appears twice when re-entered).
  std::vector<std::thread::id> running;
};

namespace {

class TableRegistration final : public Registration {
 public:
  TableRegistration(std::weak_ptr<ObserverTable> table,
                    std::shared_ptr<ObserverTable::Entry> entry,
                    std::function<void()> onRemoved)
      : table_(std::move(table)), entry_(std::move(entry)), onRemoved_(std::move(onRemoved)) {}

  void remove() override {
    // The locked pointer keeps the table alive during the wait in remove(), even if its centre is
    // destroyed meanwhile. onRemoved_ runs after the table's mutex is released.
    auto table = table_.lock();
    if (!table) return;
    table->remove(entry_);
    if (onRemoved_) onRemoved_();
  }

 private:
  std::weak_ptr<ObserverTable> table_;
  std::shared_ptr<ObserverTable::Entry> entry_;
  std::function<void()> onRemoved_;
};

}  // namespace

Observer ObserverTable::add(const std::string& name, Callback callback,
                            std::function<void()> onRemoved) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->callback = std::move(callback);
  {
    std::lock_guard lock(entriesMutex_);
    entries_[name].push_back(entry);
  }
  return Observer(std::make_unique<TableRegistration>(weak_from_this(), std::move(entry),
                                                      std::move(onRemoved)));
}

void ObserverTable::dispatch(const std::string& name, const UserInfo& userInfo) {
  // The copy lets callbacks add or remove observers while the loop runs; one added meanwhile is
  // first called by a later dispatch.
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard lock(entriesMutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    snapshot = it->second;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& entry : snapshot) {
    {
      // Check and mark share one lock. Split apart, remove() could find no mark in between and
      // return just before the callback starts.
      std::lock_guard lock(entriesMutex_);
      if (entry->removed) continue;
      entry->running.push_back(self);
    }
    // A throwing observer must not take the others (or the bus thread) down with it.
    if (entry->callback) qyx::Guarded("notification observer", [&] { entry->callback(name, userInfo); });
    {
      std::lock_guard lock(entriesMutex_);
      // Erases a single mark: if a callback dispatches its own name again, running holds [T, T],
      // and the inner return must leave [T] so that other threads keep waiting.
      auto pos = std::find(entry->running.begin(), entry->running.end(), self);
      if (pos != entry->running.end()) entry->running.erase(pos);
    }
    // Removals of different entries wait on this one variable, so waking a single waiter could
    // pick the wrong one.
    callbackReturned_.notify_all();
  }
}

std::size_t ObserverTable::count(const std::string& name) const {
  std::lock_guard lock(entriesMutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second.size();
}

void ObserverTable::remove(const std::shared_ptr<Entry>& entry) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(entriesMutex_);
  entry->removed = true;
  // Wait for calls on other threads; a call on this thread is our caller and cannot finish first.
  callbackReturned_.wait(lock, [&] {
    return std::all_of(entry->running.begin(), entry->running.end(),
                       [&](std::thread::id id) { return id == self; });
  });
  // Looked up only after the wait, which releases the mutex and lets the map change. Removing an
  // entry twice finds nothing to erase.
  auto it = entries_.find(entry->name);
  if (it == entries_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
  if (list.empty()) entries_.erase(it);
}

qyx::Status CheckName(const std::string& name) {
  if (name.empty()) return qyx::Error{"notification name is empty"};
  if (name.find('\0') != std::string::npos) {
    return qyx::Error{"notification name contains a NUL character"};
  }
  return {};
}

}  // namespace platform::notify::internal
