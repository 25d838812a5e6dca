/*
 * Builds the fixed-length reports for the keyboard's display. Byte 0 tells the kinds apart, the
 * payload starts at byte 4, and values of two bytes go low byte first. GetCmd picks the builder by
 * the event's type and fetches only the source that this builder needs.
 */
#include "qyx-service/keyboard/display.h"

#include <cmath>
#include <ctime>

#include "qyx/logger.h"

namespace qyx::keyboard {

namespace {

// Each activity takes four bytes from offset 4 on, and 4 + 15 * 4 = 64 fills the report exactly; a
// sixteenth would write past its end.
constexpr size_t kMaxActivities = 15;

// Going through unsigned keeps just the low eight bits, also for negative input: -1 gives 0xFF.
uint8_t Low(int64_t v) { return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF); }

Report BatteryBase(const BatteryState& battery) {
  Report r(kReportLength, 0);
  r[0] = 0x64;
  r[4] = Low(battery.percent);
  r[5] = battery.charged ? 1 : 0;
  return r;
}

}  // namespace

Report TimeReport(const LocalTime& t, bool is_24_clock, bool with_second) {
  Report r(kReportLength, 0);
  r[0] = 0x63;
  r[4] = is_24_clock ? 0 : (t.hour < 12 ? 1 : 2);
  // 2025 is 0x07E9, so byte 5 holds 0xE9 and byte 6 holds 0x07.
  r[5] = Low(t.year);
  r[6] = Low(t.year >> 8);
  r[7] = Low(t.month);
  r[8] = Low(t.day);
  // On the 12-hour clock midnight and noon both give 0; byte 4 tells them apart with 1 and 2.
  r[9] = Low(is_24_clock ? t.hour : t.hour % 12);
  r[10] = Low(t.minute);
  if (with_second) r[11] = Low(t.second);
  return r;
}

Report BatteryReport(const BatteryState& battery) { return BatteryBase(battery); }

Report BatteryWithStyleReport(const BatteryState& battery, int64_t style) {
  Report r = BatteryBase(battery);
  // The style takes the place of the charged flag that BatteryBase put in this byte.
  r[5] = Low(style);
  return r;
}

uint16_t ActivityValue(double value) {
  // NaN has no size: 0. Infinities saturate like any value out of range, so a usage whose x100
  // overflows shows the same as a huge temperature.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= 0) return 0;
  // The bounds must be checked before the cast, because converting an out-of-range double to an
  // integer is undefined.
  if (t >= 65535.0) return 65535;
  return static_cast<uint16_t>(t);
}

Report ActivityReport(const std::vector<qyx::records::HWInfoActivity>& activities, const HardwareValues& values) {
  Report r(kReportLength, 0);
  r[0] = 0x66;
  r[2] = activities.size() == 2 ? 1 : 0;
  size_t at = 4;
  for (size_t i = 0; i < activities.size() && i < kMaxActivities; ++i, at += 4) {
    const auto& a = activities[i];
    double v = 0;
    switch (a.ID) {
      case 0:
        QLOG_DEBUG("CPU Usage: %f", values.cpu_usage);
        // Two decimals survive the truncation: 42.5 becomes 4250, or 0x109A, stored as 0x9A then
        // 0x10. The temperature is not scaled, so 61.8 is stored as 61.
        v = values.cpu_usage * 100;
        break;
      case 1:
        QLOG_DEBUG("CPU Temp: %f", values.cpu_temperature);
        v = values.cpu_temperature;
        break;
      case 16:
        QLOG_DEBUG("GPU Usage: %f", values.gpu_usage);
        v = values.gpu_usage * 100;
        break;
      case 48:
        QLOG_DEBUG("RAM Usage: %f", values.ram_usage);
        v = values.ram_usage * 100;
        break;
      default:
        // An unknown ID still uses up its slot, with the value 0.
        break;
    }
    const uint16_t stored = ActivityValue(v);
    r[at] = a.ID;
    r[at + 1] = a.ShowIndex < 1 ? 0xFF : Low(a.ShowIndex);
    r[at + 2] = static_cast<uint8_t>(stored & 0xFF);
    r[at + 3] = static_cast<uint8_t>(stored >> 8);
  }
  return r;
}

// An unset clock falls back to LocalNow and unset hardware to default values, but an unset battery
// source gives an empty report, as a failed reading does.
Report GetCmd(const HWInfoEvent& event, const DisplaySources& sources) {
  struct Visitor {
    const DisplaySources& s;
    Report operator()(const HWInfoTimeEvent& e) const {
      return TimeReport(s.now ? s.now() : LocalNow(), e.Is24Clock, e.WithSecond);
    }
    Report operator()(const HWInfoBatteryEvent&) const {
      if (!s.battery) return {};
      auto b = s.battery();
      return b.ok() ? BatteryReport(*b) : Report{};
    }
    Report operator()(const HWInfoBatteryWithStyleEvent& e) const {
      if (!s.battery) return {};
      auto b = s.battery();
      return b.ok() ? BatteryWithStyleReport(*b, e.Style) : Report{};
    }
    Report operator()(const HWInfoActivityEvent& e) const {
      return ActivityReport(e.Activities, s.hardware ? s.hardware() : HardwareValues{});
    }
  };
  return std::visit(Visitor{sources}, event);
}

LocalTime LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The C library counts years from 1900 and months from 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace qyx::keyboard
