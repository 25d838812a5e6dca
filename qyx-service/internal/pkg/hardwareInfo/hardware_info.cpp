#include "internal/pkg/hardwareInfo/hardware_info.h"

namespace hardwareInfo {

void RegisterObserver(std::stop_token) {}

}  // namespace hardwareInfo
