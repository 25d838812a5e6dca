#pragma once
// The seam between the device service's hot-plug monitor and the platform: a source reports the
// maker's HID interfaces as they appear and go. Production reads udev; tests use the simulator.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qyx/result.h"

namespace platform::hotplug {

struct HidInterface {
  std::string path;            // the hidraw node, as hid_open_path takes it
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial_number;   // HID_UNIQ / the device's serial string
  uint16_t usage_page = 0;     // from the report descriptor's first application collection
  uint16_t usage = 0;
  int interface_number = -1;
  int bus_type = 0;            // hidapi numbering: 1 USB, 2 Bluetooth
};

class Source {
 public:
  using Added = std::function<void(const HidInterface&)>;
  using Removed = std::function<void(const HidInterface&)>;

  virtual ~Source() = default;
  // Starts watching, then reports every interface already present, then each change; all
  // callbacks run on one thread of the source. Stop() ends that thread and joins it.
  virtual qyx::Status Start(Added added, Removed removed) = 0;
  virtual void Stop() = 0;
};

}  // namespace platform::hotplug
