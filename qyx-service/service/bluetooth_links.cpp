/*
 * Merges plug reports from a wrapped hot-plug source and link changes from the Bluetooth central
 * into one event stream, and turns the link changes of registered devices into plug reports. The
 * callbacks of LinkSource only push into an Inbox; its task pops one event at a time and calls the
 * monitor's callbacks, so nodes_ and dropped_ need no lock. Plug events keep nodes_ current, and
 * link events look up there which interfaces to report. dropped_ remembers the losses that were
 * reported, so only those are undone. Start sets the callbacks and the inbox before the task runs;
 * Stop silences the producers before it joins the task.
 */
#include "qyx-service/service/bluetooth_links.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qyx/task.h"
#include "qyx/logger.h"

namespace qyx::service {
namespace {

using platform::hotplug::HidInterface;
using platform::hotplug::Source;

// Compared with HidInterface::bus_type. Interfaces on other buses are passed on but not tracked.
constexpr int kBusBluetooth = 2;

struct Event {
  enum class Kind { kAdded, kRemoved, kLink };
  Kind kind = Kind::kAdded;
  HidInterface interface;  // kAdded, kRemoved
  std::string identifier;  // kLink
  bool connected = false;  // kLink
};

// What the wrapped source and the central report, in arrival order, for the source's thread.
// Shared with their callbacks; once closed it takes nothing more.
class Inbox {
 public:
  void Push(Event event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    changed_.notify_one();
  }

  // The next event; nullopt once a stop is requested.
  std::optional<Event> Next(const std::stop_token& stop) {
    // Registered before the lock is taken: with a stop already requested the callback runs right
    // here and needs the mutex. On return the lock goes first, so the destructor of `wake` can
    // wait for a callback that is still running. Locking inside the callback keeps the
    // notification from slipping between the wait's check and its sleep.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop.stop_requested() || !events_.empty(); });
    // A stop wins over events still waiting; they are left unhandled.
    if (stop.stop_requested()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class LinkSource : public Source {
 public:
  LinkSource(std::unique_ptr<Source> inner, std::shared_ptr<bluetooth::Central> central, Registry& registry)
      : inner_(std::move(inner)), central_(std::move(central)), registry_(registry) {}
  ~LinkSource() override { Stop(); }

  qyx::Status Start(Added added, Removed removed) override {
    // Set first, so that Stop does its work when the inner source fails to start.
    started_ = true;
    added_ = std::move(added);
    removed_ = std::move(removed);
    inbox_ = std::make_shared<Inbox>();
    task_ = utils::RunTaskSafe("bt-links", [this](std::stop_token stop) { run(stop); });
    // Held weakly: a link call that is still running after the observer was cleared finds no
    // inbox, or a closed one, and does nothing.
    central_->SetLinkObserver([weak = std::weak_ptr<Inbox>(inbox_)](const std::string& identifier, bool connected) {
      if (auto inbox = weak.lock()) inbox->Push({Event::Kind::kLink, {}, identifier, connected});
    });
    auto status = inner_->Start(
        [inbox = inbox_](const HidInterface& i) { inbox->Push({Event::Kind::kAdded, i, {}, false}); },
        [inbox = inbox_](const HidInterface& i) { inbox->Push({Event::Kind::kRemoved, i, {}, false}); });
    if (!status.ok()) Stop();
    return status;
  }

  void Stop() override {
    // A second call, such as the destructor's after an explicit Stop, does nothing.
    if (!std::exchange(started_, false)) return;
    inner_->Stop();
    central_->SetLinkObserver({});
    if (inbox_) inbox_->Close();
    task_.reset();  // requests the stop and joins
  }

 private:
  void run(const std::stop_token& stop) {
    while (auto event = inbox_->Next(stop)) {
      switch (event->kind) {
        case Event::Kind::kAdded:
          noteAdded(event->interface);
          added_(event->interface);
          break;
        case Event::Kind::kRemoved:
          noteRemoved(event->interface);
          removed_(event->interface);
          break;
        case Event::Kind::kLink:
          if (event->connected) {
            linkBack(event->identifier);
          } else {
            linkLost(event->identifier);
          }
          break;
      }
    }
  }

  static std::string KeyOf(const HidInterface& i) { return DeviceKey(i.serial_number, i.product_id); }

  // A plug or unplug of the node itself settles what a link change left open.
  void forgetDropped(const std::string& key) {
    // Erases each peripheral that maps to `key`, so a later link-back finds no entry and does not
    // report interfaces which the plug event has already settled.
    for (auto it = dropped_.begin(); it != dropped_.end();) {
      it = it->second == key ? dropped_.erase(it) : std::next(it);
    }
  }

  void noteAdded(const HidInterface& i) {
    if (i.bus_type != kBusBluetooth) return;
    const std::string key = KeyOf(i);
    auto& interfaces = nodes_[key];
    // A path reported twice replaces its older entry, so a link change reports each path once.
    std::erase_if(interfaces, [&](const HidInterface& known) { return known.path == i.path; });
    interfaces.push_back(i);
    forgetDropped(key);
  }

  void noteRemoved(const HidInterface& i) {
    if (i.bus_type != kBusBluetooth) return;
    const std::string key = KeyOf(i);
    auto it = nodes_.find(key);
    if (it != nodes_.end()) {
      std::erase_if(it->second, [&](const HidInterface& known) { return known.path == i.path; });
      if (it->second.empty()) nodes_.erase(it);
    }
    forgetDropped(key);
  }

  // The key of the registered transport whose device is this peripheral.
  std::optional<std::string> registeredKey(const std::string& identifier) {
    // Held over both the lookup and GetDevices, and let go on return, before linkLost calls
    // removed_.
    RegistryLock lock = registry_.Lock();
    for (const auto& [key, interfaces] : nodes_) {
      auto transport = registry_.Find(lock, key);
      if (!transport) continue;
      for (const auto& device : transport->GetDevices()) {
        if (device->GetIdentifier() == identifier) return key;
      }
    }
    return std::nullopt;
  }

  void linkLost(const std::string& identifier) {
    // A second loss without a link-back between is ignored, so the interfaces are not reported
    // removed twice.
    if (dropped_.count(identifier) != 0) return;
    const auto key = registeredKey(identifier);
    if (!key) return;
    QLOG_INFO("Bluetooth peripheral %s disconnected: its device leaves the list", identifier.c_str());
    dropped_[identifier] = *key;
    // nodes_ keeps its entry, since the node may still exist and linkBack needs it. Example:
    // peripheral X with key K and paths p1 and p2 sets dropped_[X] = K and reports both removed;
    // the link-back erases X and reports both added.
    const std::vector<HidInterface> interfaces = nodes_[*key];
    for (const auto& i : interfaces) removed_(i);
  }

  void linkBack(const std::string& identifier) {
    auto it = dropped_.find(identifier);
    if (it == dropped_.end()) return;
    const std::string key = it->second;
    dropped_.erase(it);
    auto node = nodes_.find(key);
    // Without known interfaces there is nothing to add; a later plug event brings them.
    if (node == nodes_.end()) return;
    QLOG_INFO("Bluetooth peripheral %s connected again: its device is opened again", identifier.c_str());
    const std::vector<HidInterface> interfaces = node->second;
    for (const auto& i : interfaces) added_(i);
  }

  std::unique_ptr<Source> inner_;
  std::shared_ptr<bluetooth::Central> central_;
  Registry& registry_;
  bool started_ = false;  // Start and Stop come from the monitor's one owner, never at once
  Added added_;
  Removed removed_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<utils::Task> task_;
  // Touched only on the task's thread:
  std::map<std::string, std::vector<HidInterface>> nodes_;  // device key → its Bluetooth HID interfaces
  std::map<std::string, std::string> dropped_;              // peripheral identifier → device key
};

}  // namespace

std::unique_ptr<Source> WithBluetoothLinks(std::unique_ptr<Source> source, std::shared_ptr<bluetooth::Central> central,
                                           Registry& registry) {
  // A null source comes back as null. The registry is kept by reference and must outlive the
  // returned source.
  if (!central || !source) return source;
  return std::make_unique<LinkSource>(std::move(source), std::move(central), registry);
}

}  // namespace qyx::service
