#pragma once
// The mouse's timers. Nothing runs timers yet, so clearing them has nothing to do.
#include <string>

namespace qyx::mouse {

// Clears the timers of one device (called when it is disconnected).
void ClearEventTimer(const std::string& serial_number);
// Clears every timer (called when the HTTP server ends).
void StopEventTimers();

}  // namespace qyx::mouse
