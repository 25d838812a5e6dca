#include "platform/desktop/wake.h"

#include <mutex>
#include <string>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::desktop {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kPrepareForSleep[] = "PrepareForSleep";

class LogindWakeSource final : public WakeSource {
 public:
  ~LogindWakeSource() override {
    // The proxy owns the connection and its event-loop thread: destroying it joins that thread,
    // after any running handler has returned.
    std::unique_ptr<sdbus::IProxy> proxy;
    {
      std::lock_guard lock(mutex_);
      proxy = std::move(proxy_);
    }
    proxy.reset();
  }

  qyx::Status start(std::function<void()> onWake) override {
    std::lock_guard lock(mutex_);
    if (proxy_) return qyx::Error{"the wake source is already listening"};
    try {
      auto proxy = sdbus::createProxy(sdbus::createSystemBusConnection(), kLogind, kLogindPath);
      // A signal of another shape is ignored, never thrown through the bus thread.
      proxy->registerSignalHandler(kManager, kPrepareForSleep, [onWake = std::move(onWake)](sdbus::Signal& signal) {
        bool starting = true;
        try {
          signal >> starting;
        } catch (const std::exception&) {
          return;
        }
        if (!starting && onWake) onWake();
      });
      proxy->finishRegistration();
      proxy_ = std::move(proxy);
    } catch (const std::exception& error) {
      return qyx::Error{std::string("cannot listen to logind: ") + error.what()};
    }
    return {};
  }

 private:
  std::mutex mutex_;  // guards proxy_
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace

std::unique_ptr<WakeSource> MakeLogindWakeSource() { return std::make_unique<LogindWakeSource>(); }

}  // namespace platform::desktop
