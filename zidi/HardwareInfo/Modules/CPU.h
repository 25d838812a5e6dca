#pragma once
// CPU load from the tick counters of /proc/stat, and CPU temperature from the SMC (applesmc) or,
// without one, the package sensor of coretemp, k10temp or the x86_pkg_temp thermal zone.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zidi/HardwareInfo/Kit/Reader.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"

namespace zidi {

// One line of /proc/stat, in USER_HZ ticks.
struct CpuTicks {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// The four host counters the load is computed from: interrupt and stolen time count as system
// time, waiting for I/O as idle time.
struct HostLoadInfo {
  std::uint64_t user = 0, system = 0, idle = 0, nice = 0;
  static HostLoadInfo From(const CpuTicks& ticks);
};

struct ProcStat {
  CpuTicks total;
  std::map<int, CpuTicks> perCpu;
};

// The "cpu" and "cpuN" lines of /proc/stat; none without a "cpu" line. Linear in the text.
std::optional<ProcStat> ParseProcStat(std::string_view text);

struct CPU_Load {
  double totalUsage = 0;
  std::vector<double> usagePerCore;
  std::optional<double> usageECores;
  std::optional<double> usagePCores;
  double systemLoad = 0;
  double userLoad = 0;
  double idleLoad = 0;
  double displayValue() const { return totalUsage; }
};

class CPULoadReader final : public Reader<CPU_Load> {
 public:
  CPULoadReader(ModuleType module, bool popup, bool history, Callback callback, ReaderEnvironment env);
  ~CPULoadReader() override { stopTimers(); }
  std::string typeName() const override { return "CPULoadReader"; }
  void prepare() override;
  void sample() override;
  std::optional<HostLoadInfo> readHostLoad(const ProcStat& stat) const;
  bool hasHyperthreadingCores() const { return hasHyperthreadingCores_; }

 private:
  std::mutex CPUUsageLock_;  // guards the per-core counters and fractions
  std::map<int, CpuTicks> prevCpuInfo_;
  std::map<int, double> usagePerCore_;
  HostLoadInfo previousInfo_;
  bool hasHyperthreadingCores_ = false;
  // The processors of each physical core, in order of their first processor.
  std::vector<std::vector<int>> siblings_;
  CPU_Load response_;
  std::optional<std::vector<core_s>> cores_;
};

// The temperature keys of an Apple-silicon platform; none for the others.
std::vector<std::string> TemperatureKeysFor(std::optional<Platform> platform);
// The package temperature in degrees from hwmon (coretemp, k10temp) or the thermal zones.
std::optional<double> ReadPackageTemperature(const std::filesystem::path& root);

class CPUTemperatureReader final : public Reader<double> {
 public:
  CPUTemperatureReader(ModuleType module, bool popup, bool history, Callback callback, ReaderEnvironment env);
  ~CPUTemperatureReader() override { stopTimers(); }
  std::string typeName() const override { return "CPUTemperatureReader"; }
  void prepare() override;
  void sample() override;
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

}  // namespace zidi
