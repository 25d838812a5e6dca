#include "keyboard/timers.h"

namespace keyboard {

void ClearEventTimer(const std::string&) {}
void StopEventTimers() {}

}  // namespace keyboard
