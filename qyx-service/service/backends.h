#pragma once
// The platform backends one service life runs on: the hidapi function table and the hot-plug
// source (the Bluetooth central joins them). Start-up chooses the set once, from the environment
// (qyx-service/backends/choose.h); nothing else in the service decides between real devices and
// the simulator.
#include <functional>
#include <memory>

#include "platform/hid/hid_api.h"
#include "platform/hotplug/hotplug_source.h"

namespace qyx::service {

struct Backends {
  // The table every HID access goes through.
  const platform::hid::HidApi* hid = nullptr;
  // Makes the hot-plug source of one life of the monitor.
  std::function<std::unique_ptr<platform::hotplug::Source>()> hotplug;
};

}  // namespace qyx::service
