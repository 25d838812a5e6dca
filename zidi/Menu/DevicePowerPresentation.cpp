#include "zidi/Menu/DevicePowerPresentation.h"

#include <algorithm>
#include <cmath>

#include <QtGlobal>

namespace zidi {
namespace {

using vesk::shared::ConnectionType;

struct BadgeRow {
  ConnectionType type;
  std::string_view text;
};
constexpr BadgeRow kBadges[] = {
    {ConnectionType::usb, "Wired"},
    {ConnectionType::bluetooth, "Bluetooth"},
    {ConnectionType::wireless, "RF 2.4GHz"},
    {ConnectionType::vorn, "RF 2.4GHz"},
};

struct StatusRow {
  bool (*holds)(const PowerState&);
  std::string_view key;
};
// In order: the first row that holds gives the key.
constexpr StatusRow kStatusRows[] = {
    {[](const PowerState& s) { return !s.isAlive; }, QT_TRID_NOOP("power_ensure_turn_on")},
    {[](const PowerState& s) { return s.power < 0; }, QT_TRID_NOOP("power_checking")},
    {[](const PowerState& s) { return s.isCharging; }, QT_TRID_NOOP("power_charging")},
    {[](const PowerState& s) { return s.isLowBattery && s.isConsumption; }, QT_TRID_NOOP("power_low_and_hpc")},
    {[](const PowerState& s) { return s.isLowBattery; }, QT_TRID_NOOP("power_low")},
    {[](const PowerState& s) { return s.isConsumption; }, QT_TRID_NOOP("power_hpc")},
};

// A double as a 64-bit integer without the undefined conversion of a value out of range (NaN
// gives 0). 2^63 itself is out of range; the largest double below it is not.
std::int64_t ToInt64Saturating(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLow = -9223372036854775808.0;  // -2^63, exact
  const double high = std::nextafter(-kLow, 0.0);
  return static_cast<std::int64_t>(std::clamp(value, kLow, high));
}

}  // namespace

std::string_view connectionBadgeText(ConnectionType type) {
  for (const auto& row : kBadges) {
    if (row.type == type) return row.text;
  }
  return {};
}

std::string batteryImageName(const PowerState& state) {
  if (state.isCharging) return state.power == 100 ? "chargedFully" : "charging";
  const std::string folder = state.isConsumption ? "Consumption" : "Normal";
  if (state.power <= 5) return folder + "/empty";
  const double levels = static_cast<double>(state.levels);
  const double step = 100.0 / levels;  // ±inf for 0 levels: the quotient below is then 0
  const double stage = std::min(std::trunc((static_cast<double>(state.power) - 1.0) / step) + 1.0, levels);
  return folder + "/" + std::to_string(state.levels) + "stage_" + std::to_string(ToInt64Saturating(stage));
}

bool isPowerTextRed(std::int64_t power, std::int64_t levels) {
  return (power <= 20 && levels == 5) || (power <= 25 && levels == 4);
}

std::string powerText(std::int64_t power) { return std::to_string(power) + "%"; }

std::string_view powerStatusKey(const PowerState& state) {
  for (const auto& row : kStatusRows) {
    if (row.holds(state)) return row.key;
  }
  return {};
}

bool showDetail(std::int64_t power, bool isAlive) { return power >= 0 ? isAlive : false; }

}  // namespace zidi
