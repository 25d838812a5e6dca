#pragma once
// Where the program reads the system: the permission probe's /sys and /dev and the hardware
// monitor's /proc and /sys. Tests and the demo move them under a folder of their own through the
// environment (VESK_PERMISSION_ROOT, VESK_HARDWARE_ROOT), as the hardware readers take a root.
#include <filesystem>

#include "platform/permissions/permission_probe.h"

namespace zidi {

// The permission probe of the real system, under VESK_PERMISSION_ROOT when that names an absolute
// folder. A node counts as readable when it opens for reading: the access bits alone say yes to
// root even where an open fails.
platform::permissions::PermissionProbe MakeSystemPermissionProbe();

// "/", or VESK_HARDWARE_ROOT when set to an absolute folder.
std::filesystem::path HardwareRoot();

}  // namespace zidi
