#pragma once
// The application's device observers: com.vesk.qyx.event.device.connected and .disconnected each
// log their line and start a fetch of the whole list (the notification's record is not read).
// They run on the centre's bus thread and only start the fetch, which reports to the main thread.
#include <vector>

#include "platform/notify/notify.h"

namespace vesk::shared {
class VESKLog;
}

namespace fdui {

class DeviceManager;

class DeviceEvents {
 public:
  // `manager` must outlive this object (destroying it waits for a running observer).
  DeviceEvents(DeviceManager& manager, vesk::shared::VESKLog* logger = nullptr);
  ~DeviceEvents();
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  // Registers both observers; registration errors are logged, false when one failed.
  bool observe(platform::notify::Center& center);

  void receiveDeviceConnectedNotification();
  void receiveDeviceDisconnectedNotification();

 private:
  vesk::shared::VESKLog& logger() const;
  DeviceManager& manager_;
  vesk::shared::VESKLog* logger_;
  std::vector<platform::notify::Observer> observers_;
};

}  // namespace fdui
