#pragma once
// The platform backends one service life runs on: the hidapi function table, the hot-plug
// source and the Bluetooth central. Start-up chooses the set once, from the environment
// (qyx-service/backends/choose.h); nothing else in the service decides between real devices and
// the simulator.
#include <functional>
#include <memory>

#include "platform/hid/hid_api.h"
#include "platform/hotplug/hotplug_source.h"
#include "qyx-service/service/bluetooth_central.h"

namespace qyx::service {

struct Backends {
  // The table every HID access goes through.
  const platform::hid::HidApi* hid = nullptr;
  // Makes the hot-plug source of one life of the monitor.
  std::function<std::unique_ptr<platform::hotplug::Source>()> hotplug;
  // Makes the Bluetooth central of one life of the service; without it there is no Bluetooth.
  std::function<std::shared_ptr<bluetooth::Central>()> bluetooth;
};

}  // namespace qyx::service
