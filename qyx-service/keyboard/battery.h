#pragma once
// The computer's battery for the display's battery reports, read from
// <root>/sys/class/power_supply/*: the first supply (in name order) whose `type` is Battery and
// whose `scope` is not Device (a peripheral's battery). Percent from `capacity`, charged when
// `status` is Full. `root` is "" for the real system, a fixture folder in tests.
#include <string>

#include "qyx-service/keyboard/display.h"
#include "qyx/result.h"

namespace qyx::keyboard {

// Failure (no battery, unreadable or malformed capacity) logs "Can't get battery info" at error
// level and gives the error "can't get battery info".
Result<BatteryState> getBatteryInfo(const std::string& root = "");

}  // namespace qyx::keyboard
