#pragma once
// The one place that chooses the service's backends: the device simulator's client when
// VESK_DEVICE_SIMULATOR names a devsim socket, the real hidapi and udev otherwise.
#include "qyx-service/service/backends.h"

namespace qyx::service {

// Reads the environment; start-up calls it once per process.
Backends ChooseBackends();

}  // namespace qyx::service
