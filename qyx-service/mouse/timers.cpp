#include "mouse/timers.h"

namespace mouse {

void ClearEventTimer(const std::string&) {}
void StopEventTimers() {}

}  // namespace mouse
