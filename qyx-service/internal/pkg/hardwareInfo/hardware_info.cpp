#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"

namespace qyx::hardwareInfo {

void RegisterObserver(std::stop_token) {}

}  // namespace qyx::hardwareInfo
