#pragma once
// macOS virtual key codes (as profiles store them) to Linux evdev KEY_* codes and X keysyms.
#include <cstdint>
#include <optional>
#include <span>

namespace platform::input {

struct KeyMapping {
  uint16_t mac;     // macOS virtual key code
  uint16_t evdev;   // linux/input-event-codes.h KEY_*
  uint32_t keysym;  // X keysym of the key's first level
};

// The whole table, sorted by macOS code.
std::span<const KeyMapping> KeyMappings();
// The mapping of one macOS key code, when this system has such a key.
std::optional<KeyMapping> LookupMacKey(uint16_t mac);

// macOS codes the desktop layer names.
inline constexpr uint16_t kMacCommand = 55;
inline constexpr uint16_t kMacOption = 58;
inline constexpr uint16_t kMacControl = 59;
inline constexpr uint16_t kMacQ = 12;
inline constexpr uint16_t kMacTab = 48;
inline constexpr uint16_t kMacD = 2;
inline constexpr uint16_t kMacMute = 74;

}  // namespace platform::input
