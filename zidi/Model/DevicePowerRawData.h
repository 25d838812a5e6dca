#pragma once
// The power update of one device, as the framework hub sends it (cmd "10200").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyx/result.h"

namespace zidi {

// One power update. Decoded strictly: "modelNumber" is required text; every other member is
// optional, absent or null giving no value; a member of the wrong JSON type fails the whole
// record. Whole numbers are JSON integers (or floating-point numbers with a whole value) that fit
// 64 bits; booleans are true or false only. Other members ("cmd") are ignored.
struct DevicePowerRawData {
  std::string pid{};                       // "modelNumber"
  std::optional<std::int64_t> power{};     // "powerStatus"
  std::optional<bool> isAlive{};           // "isDeviceAlive"
  std::optional<bool> isConsumption{};     // "isHPC"
  std::optional<bool> isLowBattery{};      // "isLowBattery"
  std::optional<bool> isCharging{};        // "isCharging"
  std::optional<std::int64_t> levels{};    // "levels"
  bool operator==(const DevicePowerRawData& other) const = default;
};

qyx::Result<DevicePowerRawData> DecodeDevicePowerRawData(const nlohmann::json& object);
// From the text of a hub frame (ParseFrameworkMessage's limits apply).
qyx::Result<DevicePowerRawData> DecodeDevicePowerRawData(std::string_view text);

}  // namespace zidi
