#pragma once
// The simulated world's state behind World (world.cpp) and its hot-plug source
// (world_hotplug.cpp): devices, their nodes, the open handles, the delayed replies and the
// hot-plug subscribers, all under one lock.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devsim/world.h"
#include "qyx/thread_name.h"
#include "qyx/unique_fd.h"

namespace devsim {

// The first hid_device token handed out; tokens are never addresses.
inline constexpr uintptr_t kFirstToken = 0x10000;

struct Node;
struct Device;

struct Handle {
  uintptr_t token = 0;
  std::shared_ptr<Node> node;
  std::deque<std::vector<uint8_t>> queue;
  bool closed = false;
  bool woken = false;  // the next (or the blocked) read returns 0
  std::optional<std::wstring> error;  // none: hidapi's "Success"
  qyx::UniqueFd readable;  // made on first ask (HidReadableFd); written on every change above

  // A change a blocked read wakes for (under the world lock; the condition variable is the
  // caller's to notify).
  void Signal() const {
    if (!readable) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(readable.get(), &one, sizeof one);
  }
};

struct Node {
  std::string path;
  int interface_number = 0;
  bool numbered = false;
  int report_size = 64;
  bool control = false;
  bool event = false;
  std::vector<InterfaceSpec> collections;
  std::vector<std::shared_ptr<Handle>> handles;
  Device* device = nullptr;  // valid while plugged (under the world lock)
  bool gone = false;
};

struct Device {
  std::string id;
  DeviceSpec layout;
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<Rule> rules;
};

struct HotplugEvent {
  bool added = true;
  platform::hotplug::HidInterface iface;
};

// One running hot-plug source: the world queues events under its own lock, the source's thread
// delivers them with no lock held.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HotplugEvent> events;
  bool started = false;  // set once the source owns its thread, so a callback may call Stop
  bool stop = false;
};

struct Pending {
  std::weak_ptr<Node> node;
  std::vector<uint8_t> report;
};

struct World::State {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable reports_cv;
  std::vector<std::shared_ptr<Device>> devices;  // in plug order
  std::map<uintptr_t, std::shared_ptr<Handle>> handles;
  uintptr_t next_token = kFirstToken;
  int next_device = 1;
  std::vector<WriteRecord> writes;
  int init_rc = 0;
  std::set<std::string> fail_open;
  std::wstring global_error;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::multimap<std::chrono::steady_clock::time_point, Pending> pending;
  std::condition_variable pending_cv;
  std::thread timer;
  bool stopping = false;

  Device* FindDevice(const std::string& id) {
    for (auto& d : devices) {
      if (d->id == id) return d.get();
    }
    return nullptr;
  }

  std::shared_ptr<Handle> FindHandle(hid_device* dev) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(dev));
    return it == handles.end() ? nullptr : it->second;
  }

  void Deliver(Node& node, const std::vector<uint8_t>& report) {
    for (auto& h : node.handles) {
      h->queue.push_back(report);
      h->Signal();
    }
    reports_cv.notify_all();
  }

  void Publish(const Device& device, bool added) {
    for (const auto& node : device.nodes) {
      HotplugEvent ev{added, InterfaceOf(device, *node)};
      for (auto& sub : subscribers) {
        std::lock_guard<std::mutex> lock(sub->mu);
        sub->events.push_back(ev);
        sub->cv.notify_all();
      }
    }
  }

  static platform::hotplug::HidInterface InterfaceOf(const Device& device, const Node& node) {
    platform::hotplug::HidInterface i;
    i.path = node.path;
    i.vendor_id = device.layout.vendor_id;
    i.product_id = device.layout.product_id;
    i.serial_number = device.layout.serial;
    // udev reads the first application collection of the node's report descriptor.
    i.usage_page = node.collections.front().usage_page;
    i.usage = node.collections.front().usage;
    i.interface_number = node.interface_number;
    i.bus_type = device.layout.bus_type;
    return i;
  }

  void StartTimerLocked() {
    if (timer.joinable()) return;
    timer = std::thread([this] {
      qyx::NameThisThread("reply-timer");
      TimerLoop();
    });
  }

  void TimerLoop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (pending.empty()) {
        pending_cv.wait(lock);
        continue;
      }
      auto due = pending.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        pending_cv.wait_until(lock, due);
        continue;
      }
      Pending p = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      if (auto node = p.node.lock(); node && !node->gone) Deliver(*node, p.report);
    }
  }
};

}  // namespace devsim
