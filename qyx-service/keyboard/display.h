#pragma once
// The keyboard display's event reports (64 bytes, unnamed bytes zero): time, the computer's
// battery, battery with a style, and live hardware activity. Builders are pure: the time, the
// battery state and the hardware values come in as arguments.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qyx-service/internal/pkg/hardwareInfo/hardware_values.h"
#include "qyx/records.h"
#include "qyx/result.h"

namespace qyx::keyboard {

using Report = std::vector<uint8_t>;
inline constexpr size_t kReportLength = 64;

struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
};

struct BatteryState {
  int64_t percent = 0;
  bool charged = false;
};

// The four hardware values the activity report shows.
using HardwareValues = hardwareInfo::HardwareValues;

struct HWInfoTimeEvent {
  bool Is24Clock = false;
  bool WithSecond = false;
};
struct HWInfoBatteryEvent {};
struct HWInfoBatteryWithStyleEvent {
  int64_t Style = 0;
};
struct HWInfoActivityEvent {
  std::vector<qyx::records::HWInfoActivity> Activities;
};
using HWInfoEvent = std::variant<HWInfoTimeEvent, HWInfoBatteryEvent, HWInfoBatteryWithStyleEvent, HWInfoActivityEvent>;

// Where GetCmd takes the time, the battery and the hardware values from.
struct DisplaySources {
  std::function<LocalTime()> now;
  std::function<Result<BatteryState>()> battery;
  std::function<HardwareValues()> hardware;
};

Report TimeReport(const LocalTime& t, bool is_24_clock, bool with_second);
Report BatteryReport(const BatteryState& battery);
Report BatteryWithStyleReport(const BatteryState& battery, int64_t style);
Report ActivityReport(const std::vector<qyx::records::HWInfoActivity>& activities, const HardwareValues& values);

// The event's report as of now; empty when the battery cannot be read.
Report GetCmd(const HWInfoEvent& event, const DisplaySources& sources);

// One activity value as stored in the report: value x 100 (usages) or the value itself
// (temperature), truncated towards zero; NaN gives 0, values outside 0..65535 (infinities
// included) saturate.
uint16_t ActivityValue(double value);

// The local time of the process (localtime_r).
LocalTime LocalNow();

}  // namespace qyx::keyboard
