/*
 * Turns the kernel's memory texts into one usage record per sample. The total size is read once by
 * prepare() and kept in totalSize_, while sample() reads the file again each time and derives the
 * other sizes from it. Two free functions do the parsing and touch no reader state, so they can
 * run on any text. A field the kernel does not list counts as 0, and a failed read of the main
 * file is logged and delivers nothing.
 */
#include "zidi/HardwareInfo/Modules/RAM.h"

#include <algorithm>

#include "zidi/HardwareInfo/Kit/SysFiles.h"

namespace zidi {

std::map<std::string, double> ParseMemInfo(std::string_view text) {
  std::map<std::string, double> values;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    // A line without a colon, with an empty name or with a name of more than 64 characters is
    // skipped, not treated as an error.
    if (colon == std::string_view::npos || colon == 0 || colon > 64) continue;
    auto fields = SplitWhitespace(line.substr(colon + 1));
    if (fields.empty() || fields.size() > 2) continue;
    auto number = ParseInteger(fields[0]);
    if (!number || *number < 0) continue;
    // "MemTotal: 2048 kB" becomes 2097152, while a bare count such as "HugePages_Total: 4" stays
    // 4.
    double scale = fields.size() == 2 && fields[1] == "kB" ? 1024.0 : 1.0;
    // emplace keeps the first value when a name occurs twice.
    values.emplace(std::string(line.substr(0, colon)), static_cast<double>(*number) * scale);
  }
  return values;
}

std::uint32_t PressureLevelOf(std::string_view text) {
  auto at = text.find("some ");
  if (at == std::string_view::npos) return 0;
  auto lineEnd = text.find('\n', at);
  // The search ends with the "some" line, so the avg10 of a following "full" line is never taken.
  for (const auto& field : SplitWhitespace(text.substr(at, lineEnd == std::string_view::npos ? text.npos : lineEnd - at))) {
    if (field.rfind("avg10=", 0) != 0) continue;
    auto share = ParseDouble(field.substr(6));
    if (!share) return 0;
    // Both limits belong to the higher level: avg10=9.99 gives 1, 10.00 gives 2 and 40.00 gives 4.
    return *share < 10 ? 1 : *share < 40 ? 2 : 4;
  }
  return 0;
}

RAMUsageReader::RAMUsageReader(ModuleType module, bool popup, bool history, Callback callback,
                               ReaderEnvironment env)
    : Reader(module, popup, history, std::move(callback), std::move(env)) {
  // Called in this constructor's body because virtual calls made from the base constructor would
  // not reach this class's prepare().
  initialize();
}

void RAMUsageReader::prepare() {
  auto text = ReadSysFile(UnderRoot(env().root, "proc/meminfo"));
  if (!text) {
    HW_LOG(error, description(), "read /proc/meminfo: " + text.error());
    return;
  }
  auto values = ParseMemInfo(*text);
  if (auto total = values.find("MemTotal"); total != values.end()) {
    totalSize_ = total->second;
  } else {
    HW_LOG(error, description(), "read /proc/meminfo: no MemTotal");
  }
}

void RAMUsageReader::sample() {
  auto text = ReadSysFile(UnderRoot(env().root, "proc/meminfo"));
  if (!text) {
    HW_LOG(error, description(), "read /proc/meminfo: " + text.error());
    return;
  }
  // Without the physical size every share would divide by zero: no value then.
  if (totalSize_ <= 0) {
    HW_LOG(error, description(), "read /proc/meminfo: no MemTotal");
    return;
  }
  auto values = ParseMemInfo(*text);
  auto get = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? 0.0 : it->second;
  };
  RAM_Usage usage;
  usage.total = totalSize_;
  // count() tells a missing field from a real 0, so a reported MemAvailable of 0 does not switch
  // to the estimate.
  double available = values.count("MemAvailable") ? get("MemAvailable")
                                                  : get("MemFree") + get("Buffers") + get("Cached");
  if (available > usage.total) available = usage.total;
  usage.free = available;
  usage.used = usage.total - usage.free;
  usage.active = get("Active");
  usage.inactive = get("Inactive");
  // Memory the kernel cannot reclaim or swap.
  usage.wired = get("SUnreclaim") + get("KernelStack") + get("PageTables") + get("Unevictable");
  usage.compressed = get("Zswap");
  // The wired and compressed sums can exceed the used size, which is itself derived from the
  // available memory, so the rest is held at 0.
  usage.app = std::max(0.0, usage.used - usage.wired - usage.compressed);
  usage.cache = get("Buffers") + get("Cached");
  usage.pressure = (usage.wired + usage.compressed) * 100 / usage.total;
  if (auto pressure = ReadSysFile(UnderRoot(env().root, "proc/pressure/memory"))) {
    usage.rawPressureLevel = PressureLevelOf(*pressure);
  }
  usage.swap.total = get("SwapTotal");
  usage.swap.free = std::min(get("SwapFree"), usage.swap.total);
  usage.swap.used = usage.swap.total - usage.swap.free;
  deliver(usage);
}

}  // namespace zidi
