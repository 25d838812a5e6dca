// The world's hot-plug source: present interfaces first, then every plug and unplug, delivered
// from a thread of its own with no lock of the world held.
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "devsim/world.h"
#include "qyx/thread_name.h"
#include "world_state.h"

namespace devsim {
namespace {

class WorldSource : public platform::hotplug::Source {
 public:
  explicit WorldSource(World::State& state) : state_(state) {}
  ~WorldSource() override { Stop(); }

  qyx::Status Start(Added added, Removed removed) override {
    if (thread_.joinable()) return qyx::Error{"hot-plug source already started"};
    sub_ = std::make_shared<Subscriber>();
    {
      // The snapshot and the subscription are taken together so no change is lost or doubled.
      std::lock_guard<std::mutex> lock(state_.mu);
      for (const auto& d : state_.devices) {
        for (const auto& n : d->nodes) sub_->events.push_back({true, World::State::InterfaceOf(*d, *n)});
      }
      state_.subscribers.push_back(sub_);
    }
    thread_ = std::thread([sub = sub_, added = std::move(added), removed = std::move(removed)] {
      qyx::NameThisThread("sim-hotplug");
      std::unique_lock<std::mutex> lock(sub->mu);
      for (;;) {
        sub->cv.wait(lock, [&] { return sub->stop || (sub->started && !sub->events.empty()); });
        if (sub->stop) return;
        HotplugEvent ev = std::move(sub->events.front());
        sub->events.pop_front();
        lock.unlock();
        if (ev.added) {
          if (added) added(ev.iface);
        } else if (removed) {
          removed(ev.iface);
        }
        lock.lock();
      }
    });
    std::lock_guard<std::mutex> lock(sub_->mu);
    sub_->started = true;
    sub_->cv.notify_all();
    return {};
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      auto& subs = state_.subscribers;
      subs.erase(std::remove(subs.begin(), subs.end(), sub_), subs.end());
    }
    {
      std::lock_guard<std::mutex> lock(sub_->mu);
      sub_->stop = true;
      sub_->cv.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Stopped from its own callback: the thread ends after this callback returns.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  World::State& state_;
  std::shared_ptr<Subscriber> sub_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<platform::hotplug::Source> World::HotplugSource() {
  return std::make_unique<WorldSource>(*state_);
}

}  // namespace devsim
