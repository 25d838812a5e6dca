#pragma once
// Periodic power reports of the mouse library: the shared power tickers (one timer per serial
// number, on the shared ticker facility) whose ticks query the device's power through the device
// service and send the power event to the web framework with the shared alert sender.
#include <cstdint>
#include <string>

#include "qyx/clock.h"
#include "qyx/power_report.h"

namespace vesk::mouse {

// The library's table, on the steady clock. Built at load time, after the statics its ticks use.
qyx::utils::PowerTickers& LibraryPowerTickers();

// Stops the serial number's timer in `tickers`, if any; then, when on and timer / 1000 >= 1 s,
// starts a new one with that period whose ticks send reports carrying event_index.
void powerAutoResponseEvent(qyx::utils::PowerTickers& tickers, qyx::utils::Clock& clock,
                            const std::string& product_id, const std::string& serial_number, bool on,
                            int64_t timer_ms, int64_t event_index);

// The library's entry point for command "13" (the library's table, the steady clock).
void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number,
                            bool on, int64_t timer_ms, int64_t event_index);

// Stops and joins the tasks of the library's table, if it exists. The library calls it when it is
// unloaded, before any of its static objects (which a task inside an exchange still uses) goes.
void StopLibraryTickers();

}  // namespace vesk::mouse
