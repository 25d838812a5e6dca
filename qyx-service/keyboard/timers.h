#pragma once
// The keyboard's timers: the display timers per serial number (the rotating display list, the
// battery with style, the time on a display marked OLED) and the power ticker, started and
// stopped by POST /event/start and /event/stop, cleared when a keyboard goes and when the HTTP
// server ends.
#include <cstdint>
#include <string>
#include <vector>

#include "qyx-service/keyboard/display.h"
#include "qyx/clock.h"
#include "qyx/power_report.h"
#include "qyx/records.h"

namespace qyx::keyboard {

// What the timers reach outside the package; empty members take the real ones (system clock,
// sendCommandWithBlockLock, the framework alert, local time, the sysfs battery, the hardware values,
// the registry's lookup of a connected device). With an exchange given and no `present`, every
// device counts as connected.
struct TimerSeams {
  utils::Clock* clock = nullptr;
  utils::PowerTickers::Exchange exchange;
  utils::PowerTickers::Alert alert;
  DisplaySources sources;
  utils::PowerTickers::Present present;
};
// For tests; applies to timers started afterwards.
void SetTimerSeams(TimerSeams seams);

void HandleStartHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                            const std::vector<qyx::records::HWInfoEvent>& events, int64_t duration);
void HandleStopHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                           const std::vector<qyx::records::HWInfoEvent>& events, int64_t duration);

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number, int64_t interval,
                            int64_t event_index);
void clearPowerAutoResponseEvents(const std::string& serial_number);

// Clears the timers of one device (called when it is disconnected): power, rotating, battery, time.
void ClearEventTimer(const std::string& serial_number);
// The same for every serial number (called when the HTTP server ends).
void StopEventTimers();

// Running timers per table, for tests: rotating, battery, time, power.
struct TimerCounts {
  size_t rotating = 0, battery = 0, time = 0, power = 0;
  bool operator==(const TimerCounts&) const = default;
};
TimerCounts CountTimers();

}  // namespace qyx::keyboard
