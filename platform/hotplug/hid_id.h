#pragma once
// The kernel's HID id of a HID device (HID_ID in udev and in the device's uevent file):
// "BBBB:VVVVVVVV:PPPPPPPP", bus, vendor and product in hexadecimal. Header only, so that readers of
// the uevent file need no udev.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform::hotplug {

struct HidId {
  uint32_t bus = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Nothing unless the text is exactly three colon-separated hexadecimal fields, the vendor and
// product within 16 bits.
inline std::optional<HidId> ParseHidId(std::string_view hid_id) {
  uint32_t fields[3] = {0, 0, 0};
  for (int f = 0; f < 3; ++f) {
    const size_t colon = hid_id.find(':');
    const std::string_view part = f < 2 ? hid_id.substr(0, colon) : hid_id;
    if (part.empty() || (f < 2 && colon == std::string_view::npos)) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), fields[f], 16);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (f < 2) hid_id.remove_prefix(colon + 1);
  }
  if (fields[1] > 0xFFFF || fields[2] > 0xFFFF) return std::nullopt;
  return HidId{fields[0], static_cast<uint16_t>(fields[1]), static_cast<uint16_t>(fields[2])};
}

}  // namespace platform::hotplug
