#include "fault_point.h"

namespace fd_addon {

void FaultPoint(const char*) {}

}  // namespace fd_addon
