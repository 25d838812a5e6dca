#include "qyx-service/keyboard/timers.h"

namespace qyx::keyboard {

void ClearEventTimer(const std::string&) {}
void StopEventTimers() {}

}  // namespace qyx::keyboard
