#pragma once
// Reading a HID report descriptor far enough to know which top-level (application) collections
// an interface offers, and deciding from udev's view of a hidraw node whether it is one of ours.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotplug/hid_id.h"
#include "platform/hotplug/hotplug_source.h"
#include "qyx/catalogue.h"

namespace platform::hotplug {

inline constexpr uint16_t kVeskVendorId = qyx::catalogue::kVendorID;
inline constexpr uint16_t kConsumerUsagePage = 0x0C;
inline constexpr uint16_t kConsumerControlUsage = 0x01;

struct UsagePair {
  uint16_t usage_page = 0;
  uint16_t usage = 0;
  bool operator==(const UsagePair&) const = default;
};

// The usage page and usage of every application collection, in descriptor order. A truncated
// item ends the walk; what was read before it is kept.
std::vector<UsagePair> ApplicationCollections(std::span<const uint8_t> descriptor);

// What udev tells about one hidraw node and its parent HID device.
struct HidrawProperties {
  std::string devnode;          // /dev/hidrawN
  std::string hid_id;           // HID_ID, "BBBB:VVVVVVVV:PPPPPPPP" in hexadecimal
  std::string hid_uniq;         // HID_UNIQ
  std::vector<uint8_t> report_descriptor;
  int interface_number = -1;    // bInterfaceNumber of the USB interface, -1 when not USB
};

// hidapi's bus numbering from the kernel's (BUS_USB 0x03, BUS_BLUETOOTH 0x05): 1 USB, 2 Bluetooth,
// 0 anything else.
int HidapiBusType(uint32_t kernel_bus);

// The interface when it belongs to the maker's vendor id and offers a consumer-control
// application collection (reported as its usage page and usage); nothing otherwise.
std::optional<HidInterface> MatchHidraw(const HidrawProperties& props);

}  // namespace platform::hotplug
