#pragma once
// Memory use from /proc/meminfo (sizes in bytes), the pressure level from /proc/pressure/memory.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zidi/HardwareInfo/Kit/Reader.h"

namespace zidi {

// "Name:  value kB" lines of /proc/meminfo, values in bytes. Linear in the text.
std::map<std::string, double> ParseMemInfo(std::string_view text);

// The "some avg10" share of /proc/pressure/memory as a level: 1 normal (below 10 %), 2 warning
// (below 40 %), 4 critical; 0 when the kernel gives no pressure information.
std::uint32_t PressureLevelOf(std::string_view pressureText);

struct Swap {
  double total = 0, used = 0, free = 0;
};

struct RAM_Usage {
  double total = 0, used = 0, free = 0;
  double active = 0, inactive = 0, wired = 0, compressed = 0;
  double app = 0, cache = 0, pressure = 0;
  std::uint32_t rawPressureLevel = 0;
  Swap swap;
  double displayValue() const { return (total - free) / total; }
};

class RAMUsageReader final : public Reader<RAM_Usage> {
 public:
  RAMUsageReader(ModuleType module, bool popup, bool history, Callback callback, ReaderEnvironment env);
  ~RAMUsageReader() override { stopTimers(); }
  std::string typeName() const override { return "RAMUsageReader"; }
  void prepare() override;
  void sample() override;
  double totalSize() const { return totalSize_; }

 private:
  double totalSize_ = 0;
};

}  // namespace zidi
