#pragma once
// The mouse's power ticker per serial number, started and stopped by POST /event/start and
// /event/stop, cleared when a mouse goes and when the HTTP server ends.
#include <cstdint>
#include <string>
#include <vector>

#include "qyx/clock.h"
#include "qyx/power_report.h"
#include "qyx/records.h"

namespace qyx::mouse {

// What the ticker reaches outside the package; empty members take the real ones (as the
// keyboard's: with an exchange given and no `present`, every device counts as connected).
struct TimerSeams {
  utils::Clock* clock = nullptr;
  utils::PowerTickers::Exchange exchange;
  utils::PowerTickers::Alert alert;
  utils::PowerTickers::Present present;
};
void SetTimerSeams(TimerSeams seams);

// The first "power_event" starts (or stops, for an interval below one second) the power ticker.
void HandleStartHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                            const std::vector<qyx::records::HWInfoEvent>& events, int64_t duration);
// The first "power_event" clears the power ticker.
void HandleStopHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                           const std::vector<qyx::records::HWInfoEvent>& events, int64_t duration);

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number, int64_t interval,
                            int64_t event_index);
void clearPowerAutoResponseEvents(const std::string& serial_number);

// Clears the timers of one device (called when it is disconnected).
void ClearEventTimer(const std::string& serial_number);
// Clears every timer (called when the HTTP server ends).
void StopEventTimers();

size_t CountPowerTickers();

}  // namespace qyx::mouse
