#pragma once
// The mouse library's command pipeline, function table and value tables.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mouse/command.h"
#include "utils/command_dispatch.h"
#include "qyx/result.h"

namespace vesk::mouse {

using CommandFunction = utils::CommandHandler<Function>;

const utils::FunctionTable<Function>& functionMap();

std::optional<std::string> ProcessCommand(const std::string& request);

void BuildTables();

// One row of a device-value <-> interface-index table.
struct ValueIndex {
  int64_t device_value;
  int64_t index;
};

// Sleep time: device value (16 bits) <-> interface index.
inline constexpr std::array<ValueIndex, 6> kTimeToSleep{{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {255, 5}}};
// Low-power threshold: battery percentage <-> interface index.
inline constexpr std::array<ValueIndex, 6> kLowPower{{{0, 0}, {10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}}};

// Table lookups; a value the table lacks translates to 0.
int64_t timeToSleepDict(int64_t device_value);     // device value -> index
int64_t timeToSleepDictRev(int64_t index);         // index -> device value
int64_t lowPowerDict(int64_t device_value);
int64_t lowPowerDictRev(int64_t index);

// The three calibration bytes of a product (DEVICE_MZ60 only), or "device not supported".
qyx::Result<std::array<uint8_t, 3>> GetCalibrationValueByModel(uint16_t product_id, int64_t height,
                                                               int64_t material);

// "%x.%02x.%02x": the bytes 1, 2, 10 give "1.02.0a".
std::string VersionText(uint8_t a, uint8_t b, uint8_t c);

// Configured values of this library.
inline constexpr const char* kLiveUpdateAddress = "https://www.vesk.com/support/download";
inline constexpr const char* kServerAddress = "https://www.vesk.com";
// Five ASCII letters the firmware expects with the reset report (bytes 4-8).
inline constexpr std::array<uint8_t, 5> kResetGuardWord{'R', 'E', 'S', 'E', 'T'};

std::optional<std::string> funcKeyChange(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetPerformance(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetEffect(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetCalibration(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetPower(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetProfile(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcLoadData(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcKeyLog(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcQueryDevice(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetAutoResponseEvent(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetDeviceReset(const std::string&, const std::string&, const Function&);

}  // namespace vesk::mouse
