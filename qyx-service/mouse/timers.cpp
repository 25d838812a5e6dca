#include "qyx-service/mouse/timers.h"

namespace qyx::mouse {

void ClearEventTimer(const std::string&) {}
void StopEventTimers() {}

}  // namespace qyx::mouse
