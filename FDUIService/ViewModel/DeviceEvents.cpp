/*
 * Turns the two device notifications into calls on the device manager. Both handlers end in the
 * same kind of request, so it does not matter here which device came or went. The observers
 * capture `this` and live in observers_, which ties their registration to this object's lifetime.
 */
#include "FDUIService/ViewModel/DeviceEvents.h"

#include <string>

#include "FDUIService/ViewModel/DeviceManager.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/NotificationNames.h"

namespace fdui {

DeviceEvents::DeviceEvents(DeviceManager& manager, vesk::shared::VESKLog* logger)
    : manager_(manager), logger_(logger) {}

// Cleared first, while the manager reference and the logger pointer that the handlers use are
// still there.
DeviceEvents::~DeviceEvents() { observers_.clear(); }

vesk::shared::VESKLog& DeviceEvents::logger() const {
  return logger_ ? *logger_ : vesk::shared::VESKLog::shared();
}

bool DeviceEvents::observe(platform::notify::Center& center) {
  // A failed registration does not stop the next one, so one kind of event can still be received
  // when this returns false.
  bool all = true;
  const auto add = [&](std::string_view name, void (DeviceEvents::*handler)()) {
    auto observer = center.observe(std::string(name), [this, handler](const std::string&,
                                                                      const platform::notify::UserInfo&) {
      (this->*handler)();
    });
    if (!observer) {
      logger().error("Failed to observe " + std::string(name) + ": " + observer.error());
      all = false;
      return;
    }
    observers_.push_back(std::move(observer.value()));
  };
  add(vesk::shared::eventDeviceConnected, &DeviceEvents::receiveDeviceConnectedNotification);
  add(vesk::shared::eventDeviceDisconnected, &DeviceEvents::receiveDeviceDisconnectedNotification);
  return all;
}

void DeviceEvents::receiveDeviceConnectedNotification() {
  logger().info("Receive DeviceConeectedNotification");
  manager_.deviceConnected();
}

void DeviceEvents::receiveDeviceDisconnectedNotification() {
  logger().info("Receive DeviceDisconeectedNotification");
  manager_.deviceDisconnected();
}

}  // namespace fdui
