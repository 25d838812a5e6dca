/*
 * Translates between the values the device uses and those of the XML interface, and binds command
 * numbers to their handlers. A request enters through ProcessCommand, which hands the shared
 * dispatcher the parser and the handler table. The handlers then come back here for index lookups,
 * calibration bytes and version texts. The handler table is a function-local static, which
 * BuildTables constructs ahead of the first command.
 */
#include <cstdio>

#include "mouse/mouse.h"
#include "mouse/power.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "utils/command_dispatch.h"

namespace vesk::mouse {
namespace {

// Scans for the first row with the device value: 255 in kTimeToSleep gives 5. A result of 0 can
// mean either a real match or no match.
int64_t Forward(const std::array<ValueIndex, 6>& table, int64_t device_value) {
  for (const auto& row : table) {
    if (row.device_value == device_value) return row.index;
  }
  return 0;
}

// The inverse scan: index 3 in kLowPower gives 30.
int64_t Reverse(const std::array<ValueIndex, 6>& table, int64_t index) {
  for (const auto& row : table) {
    if (row.index == index) return row.device_value;
  }
  return 0;
}

// Calibration value by material (1-19) for height 0 and height 1.
struct CalibrationRow {
  int64_t material;
  uint8_t height0;
  uint8_t height1;
};
constexpr std::array<CalibrationRow, 19> kCalibration{{
    {1, 44, 30},  {2, 48, 42},  {3, 48, 48},  {4, 48, 48},  {5, 48, 48},
    {6, 48, 48},  {7, 48, 48},  {8, 29, 26},  {9, 43, 38},  {10, 41, 43},
    {11, 41, 43}, {12, 48, 34}, {13, 51, 30}, {14, 46, 31}, {15, 44, 21},
    {16, 42, 27}, {17, 45, 28}, {18, 35, 37}, {19, 38, 36},
}};
constexpr uint8_t kCalibrationDefault = 48;
constexpr uint8_t kCalibrationTail[2] = {0x0C, 0x30};

// Material 15 gives 44 at height 0 and 21 at height 1; another height, or a material outside the
// table, gives 48.
uint8_t CalibrationValue(int64_t height, int64_t material) {
  if (height != 0 && height != 1) return kCalibrationDefault;
  for (const auto& row : kCalibration) {
    if (row.material == material) return height == 0 ? row.height0 : row.height1;
  }
  return kCalibrationDefault;
}

}  // namespace

int64_t timeToSleepDict(int64_t device_value) { return Forward(kTimeToSleep, device_value); }
int64_t timeToSleepDictRev(int64_t index) { return Reverse(kTimeToSleep, index); }
int64_t lowPowerDict(int64_t device_value) { return Forward(kLowPower, device_value); }
int64_t lowPowerDictRev(int64_t index) { return Reverse(kLowPower, index); }

qyx::Result<std::array<uint8_t, 3>> GetCalibrationValueByModel(uint16_t product_id, int64_t height,
                                                               int64_t material) {
  // The model decides support, so a product id the catalogue lacks gets the same error as a
  // different model. For a supported one, material 13 at height 1 gives 30, 0x0C, 0x30.
  auto model = qyx::catalogue::DeviceModelList().Get(product_id);
  if (!model.found || model.value != "DEVICE_MZ60") return qyx::Error{"device not supported"};
  return std::array<uint8_t, 3>{CalibrationValue(height, material), kCalibrationTail[0],
                                kCalibrationTail[1]};
}

std::string VersionText(uint8_t a, uint8_t b, uint8_t c) {
  // The longest text, "ff.ff.ff", needs 9 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x.%02x.%02x", a, b, c);
  return buf;
}

const utils::FunctionTable<Function>& functionMap() {
  static const utils::FunctionTable<Function> table{
      {"0", funcKeyChange},
      {"1", funcSetPerformance},
      {"2", funcSetEffect},
      {"3", funcSetCalibration},
      {"4", funcSetPower},
      {"5", funcSetProfile},
      {"6", funcLoadData},
      {"9", funcKeyLog},
      {"10", funcQueryDevice},
      {"13", funcSetAutoResponseEvent},
      {"18", funcSetDeviceReset},
  };
  return table;
}

void BuildTables() {
  qyx::catalogue::DeviceKindList();
  qyx::catalogue::DeviceModelList();
  qyx::catalogue::DeviceConnectionTypeByStrPid();
  functionMap();
  PowerTickers::Instance();
}

std::optional<std::string> ProcessCommand(const std::string& request) {
  static constexpr utils::CommandBinding<CommandRequest, Function> kBinding{
      "Request: ", qyx::log::Level::Error, ParseCommandRequest, functionMap};
  return utils::ProcessCommand(request, kBinding);
}

}  // namespace vesk::mouse
