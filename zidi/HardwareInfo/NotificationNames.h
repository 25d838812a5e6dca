#pragma once
// The distributed notification names of the hardware monitor, from the applications' one table
// (SharedLibrary/NotificationNames.h), as texts made once on first use.
#include <string>

#include "SharedLibrary/NotificationNames.h"

namespace zidi {

#define ZIDI_NOTIFICATION_NAME(function, constant)    \
  inline const std::string& function() {              \
    static const std::string name{vesk::shared::constant}; \
    return name;                                      \
  }
ZIDI_NOTIFICATION_NAME(eventHardwareStartObserver, eventHardwareStartObserver)
ZIDI_NOTIFICATION_NAME(eventHardwareStopObserver, eventHardwareStopObserver)
ZIDI_NOTIFICATION_NAME(eventHardwareCPUUsage, eventHardwareCPUUsage)
ZIDI_NOTIFICATION_NAME(eventHardwareCPUTemperature, eventHardwareCPUTemperature)
ZIDI_NOTIFICATION_NAME(eventHardwareGPUUsage, eventHardwareGPUUsage)
ZIDI_NOTIFICATION_NAME(eventHardwareRAMUsage, eventHardwareRAMUsage)
#undef ZIDI_NOTIFICATION_NAME

}  // namespace zidi
