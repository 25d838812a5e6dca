/*
 * Two in-process centres built on ObserverTable. Both check a name before they post or observe it,
 * then differ in what post() does: one dispatches to the observers at once, the other stores the
 * post, and its observers run only through deliver(). The stored posts and the armed error have
 * their own mutex, separate from the table's.
 */
#include "platform/notify/notify.h"
#include "platform/notify/observer_table.h"

namespace platform::notify {

// The table must be owned by a shared_ptr: add() gives each token a weak_from_this() reference,
// which would be empty otherwise and turn removal into a no-op.
LocalCenter::LocalCenter() : table_(std::make_shared<internal::ObserverTable>()) {}

LocalCenter::~LocalCenter() = default;

qyx::Status LocalCenter::post(const std::string& name, const UserInfo& userInfo) {
  if (auto status = internal::CheckName(name); !status) return status;
  table_->dispatch(name, userInfo);
  return {};
}

qyx::Result<Observer> LocalCenter::observe(const std::string& name, Callback callback) {
  if (auto status = internal::CheckName(name); !status) return qyx::Error{status.error()};
  return table_->add(name, std::move(callback));
}

struct FakeCenter::State {
  mutable std::mutex postsMutex;  // guards posts and nextError
  std::vector<Posted> posts;
  std::optional<std::string> nextError;
};

FakeCenter::FakeCenter()
    : table_(std::make_shared<internal::ObserverTable>()), state_(std::make_unique<State>()) {}

FakeCenter::~FakeCenter() = default;

qyx::Status FakeCenter::post(const std::string& name, const UserInfo& userInfo) {
  if (auto status = internal::CheckName(name); !status) return status;
  std::lock_guard lock(state_->postsMutex);
  // An armed error replaces the record: after failNextPost("x"), posting a then b leaves only b in
  // posts(). A bad name returns earlier and leaves the error armed.
  if (state_->nextError) {
    std::string error = std::move(*state_->nextError);
    state_->nextError.reset();
    return qyx::Error{std::move(error)};
  }
  state_->posts.push_back(Posted{name, userInfo});
  return {};
}

qyx::Result<Observer> FakeCenter::observe(const std::string& name, Callback callback) {
  if (auto status = internal::CheckName(name); !status) return qyx::Error{status.error()};
  return table_->add(name, std::move(callback));
}

// Takes no postsMutex, so a callback may call post() or posts() on this centre.
void FakeCenter::deliver(const std::string& name, const UserInfo& userInfo) {
  table_->dispatch(name, userInfo);
}

std::vector<FakeCenter::Posted> FakeCenter::posts() const {
  std::lock_guard lock(state_->postsMutex);
  return state_->posts;
}

void FakeCenter::clearPosts() {
  std::lock_guard lock(state_->postsMutex);
  state_->posts.clear();
}

std::size_t FakeCenter::observerCount(const std::string& name) const { return table_->count(name); }

void FakeCenter::failNextPost(std::string error) {
  std::lock_guard lock(state_->postsMutex);
  state_->nextError = std::move(error);
}

}  // namespace platform::notify
