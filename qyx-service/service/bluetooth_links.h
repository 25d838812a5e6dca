#pragma once
// A Bluetooth keyboard whose link drops (it went to sleep, or out of range) keeps its HID node on
// some systems, so hot-plug alone would leave it listed and dead. This hot-plug source wraps the
// platform's and makes a link look like a plug: when the peripheral of a registered Bluetooth
// device loses its connection, that device's HID interfaces are reported removed; when it is
// connected again, they are reported added again, so the monitor closes and reopens it exactly as
// it does for an unplugged and replugged device. Everything the wrapped source reports passes
// through unchanged and in order; all callbacks run on this source's one thread.
#include <memory>

#include "platform/hotplug/hotplug_source.h"
#include "qyx-service/service/bluetooth_central.h"
#include "qyx-service/service/registry.h"

namespace qyx::service {

// `source` itself when there is no central.
std::unique_ptr<platform::hotplug::Source> WithBluetoothLinks(std::unique_ptr<platform::hotplug::Source> source,
                                                              std::shared_ptr<bluetooth::Central> central,
                                                              Registry& registry);

}  // namespace qyx::service
