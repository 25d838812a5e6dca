#pragma once
// The production hot-plug source: a libudev monitor on the hidraw subsystem.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/hotplug/hotplug_source.h"

namespace platform::hotplug {

// The matching hidraw nodes present, by syspath. The monitor is opened before enumerating, so a
// node plugged in meanwhile is seen twice: only its first arrival counts, and a removal is
// reported only for a node that arrived.
class HidrawPresence {
 public:
  bool Arrive(const std::string& syspath, const HidInterface& iface);
  std::optional<HidInterface> Leave(const std::string& syspath);

 private:
  std::map<std::string, HidInterface> present_;
};

// Calls one of a source's callbacks on the udev thread; whatever it throws is reported once by the
// boundary guard and goes no further.
void ReportGuarded(const char* where, const std::function<void(const HidInterface&)>& callback,
                   const HidInterface& iface) noexcept;

// Watches hidraw nodes and reports the maker's consumer-control interfaces. Start opens the
// monitor before enumerating, so nothing plugged in between is missed.
std::unique_ptr<Source> MakeUdevSource();

}  // namespace platform::hotplug
