#pragma once
// The production hot-plug source: a libudev monitor on the hidraw subsystem.
#include <memory>

#include "platform/hotplug/hotplug_source.h"

namespace platform::hotplug {

// Watches hidraw nodes and reports the maker's consumer-control interfaces. Start opens the
// monitor before enumerating, so nothing plugged in between is missed.
std::unique_ptr<Source> MakeUdevSource();

}  // namespace platform::hotplug
