#pragma once
// What one battery row shows, as plain functions of the record's state: the connection badge,
// the battery picture, the colour of the percentage, the status line and whether the badge and
// the battery line are visible. The window's QML only lays these out.
#include <cstdint>
#include <string>
#include <string_view>

#include "SharedLibrary/Model/Device.h"
#include "zidi/Model/PowerState.h"

namespace zidi {

// Fixed texts, not localised: "Wired", "Bluetooth", "RF 2.4GHz" (wireless and vorn).
std::string_view connectionBadgeText(vesk::shared::ConnectionType type);

// "chargedFully" / "charging" while charging, else "<Normal|Consumption>/empty" up to 5 %, else
// "<folder>/<levels>stage_<stage>" with stage = integer part of (power − 1) ÷ (100 ÷ levels) + 1,
// at most levels, in floating point. Nonsense levels (0, negative) or a huge power give a name
// that no picture has, never a trap.
std::string batteryImageName(const PowerState& state);

// The percentage is red at ≤ 20 % with 5 stages and at ≤ 25 % with 4 stages.
bool isPowerTextRed(std::int64_t power, std::int64_t levels);

// "57%".
std::string powerText(std::int64_t power);

// The localisation key of the status line: the first that holds of not alive
// "power_ensure_turn_on", power < 0 "power_checking", charging "power_charging", low and
// consumption "power_low_and_hpc", low "power_low", consumption "power_hpc"; else "" (an empty
// line that keeps its height).
std::string_view powerStatusKey(const PowerState& state);

// The badge and the battery line show only while the power is known and the device reachable.
bool showDetail(std::int64_t power, bool isAlive);

}  // namespace zidi
