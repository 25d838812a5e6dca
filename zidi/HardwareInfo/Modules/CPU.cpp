/*
 * Turns the growing tick counters of /proc/stat into load fractions and finds one CPU temperature.
 * The load reader parses the text, subtracts the counters kept from the sample before, and
 * delivers shares for the whole machine, for each core and for each kind of core. It depends on
 * the processor groups and core list gathered in the preparation step. The temperature reader asks
 * the SMC when one is available and reads the kernel's sensor files otherwise. Both deliver an
 * empty value when their source gives nothing.
 */
#include "zidi/HardwareInfo/Modules/CPU.h"

#include <algorithm>

#include "zidi/HardwareInfo/Kit/Process.h"
#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"

namespace zidi {
namespace {

// A counter that went backwards (a processor that went offline and back) counts as no ticks.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

constexpr const char* kFirstChoiceKeys[] = {"TC0D", "TC0E", "TC0F", "TC0P", "TC0H"};

}  // namespace

// Folds eight counters into four without losing a tick: user 10, nice 5, system 20, idle 60,
// iowait 3, irq 1, softirq 1 and steal 0 become user 10, system 22, idle 63 and nice 5, both
// adding up to 100.
HostLoadInfo HostLoadInfo::From(const CpuTicks& t) {
  return HostLoadInfo{t.user, t.system + t.irq + t.softirq + t.steal, t.idle + t.iowait, t.nice};
}

// Walks the text line by line and skips a malformed line instead of failing. Only a missing or
// unusable "cpu" line makes the whole result empty, because the machine's load cannot be computed
// without it; of several such lines the first counts.
std::optional<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat stat;
  bool haveTotal = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("cpu", 0) != 0) continue;
    auto fields = SplitWhitespace(line);
    // The name and the first four counters are required. The later ones may be absent and then
    // stay 0, while columns after the eighth are ignored.
    if (fields.size() < 5) continue;
    std::optional<int> cpu;
    if (fields[0] != "cpu") {
      auto number = ParseInteger(std::string_view(fields[0]).substr(3));
      // The bound keeps the cast to int in range and refuses absurd processor numbers.
      if (!number || *number < 0 || *number >= 65536) continue;
      cpu = static_cast<int>(*number);
    }
    CpuTicks ticks;
    std::uint64_t* slots[] = {&ticks.user, &ticks.nice, &ticks.system, &ticks.idle,
                              &ticks.iowait, &ticks.irq, &ticks.softirq, &ticks.steal};
    bool valid = true;
    for (std::size_t i = 0; i < 8 && i + 1 < fields.size(); ++i) {
      auto number = ParseInteger(fields[i + 1]);
      if (!number || *number < 0) {
        valid = false;
        break;
      }
      *slots[i] = static_cast<std::uint64_t>(*number);
    }
    // One bad counter drops the line as a whole, so a half-filled row never enters a difference.
    if (!valid) continue;
    if (cpu) {
      stat.perCpu[*cpu] = ticks;
    } else if (!haveTotal) {
      stat.total = ticks;
      haveTotal = true;
    }
  }
  if (!haveTotal) return std::nullopt;
  return stat;
}

CPULoadReader::CPULoadReader(ModuleType module, bool popup, bool history, Callback callback,
                             ReaderEnvironment env)
    : Reader(module, popup, history, std::move(callback), std::move(env)) {
  // Called from the constructor body of a final class, when the fields are built and virtual calls
  // already reach the overrides below.
  initialize();
}

void CPULoadReader::prepare() {
  const auto& root = env().root;
  hasHyperthreadingCores_ = sysctlByName("hw.physicalcpu", root) != sysctlByName("hw.logicalcpu", root);
  // Group the processors by the physical core they run on.
  auto cpuRoot = UnderRoot(root, "sys/devices/system/cpu");
  // Core ids may repeat from one package to the next, so the key is the pair. If cpu0 and cpu4
  // both report package 0 and core 0, they share one entry of siblings_.
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> groupOf;
  for (const auto& name : ListFolder(cpuRoot)) {
    if (name.size() <= 3 || name.rfind("cpu", 0) != 0) continue;
    auto id = ParseInteger(name.substr(3));
    if (!id) continue;
    auto package = ReadSysInteger(cpuRoot / name / "topology/physical_package_id");
    auto core = ReadSysInteger(cpuRoot / name / "topology/core_id");
    // A processor without readable topology joins no group, so its load does not show in the
    // per-core list while threads are paired.
    if (!package || !core) continue;
    auto [it, added] = groupOf.emplace(std::make_pair(*package, *core), siblings_.size());
    if (added) siblings_.emplace_back();
    siblings_[it->second].push_back(static_cast<int>(*id));
  }
  std::sort(siblings_.begin(), siblings_.end());
  if (env().system) {
    const auto& cpu = env().system->device().info.cpu;
    if (cpu && cpu->cores) cores_ = cpu->cores;
  }
}

std::optional<HostLoadInfo> CPULoadReader::readHostLoad(const ProcStat& stat) const {
  return HostLoadInfo::From(stat.total);
}

void CPULoadReader::sample() {
  auto text = ReadSysFile(UnderRoot(env().root, "proc/stat"));
  std::optional<ProcStat> stat;
  if (text) stat = ParseProcStat(*text);
  // On failure the saved counters stay as they are, so the next good sample covers the longer
  // interval.
  if (!stat) {
    HW_LOG(error, description(), "read /proc/stat: " + (text ? std::string("no cpu line") : text.error()));
    deliver(std::nullopt);
    return;
  }

  std::vector<double> perCore;
  std::map<int, double> threadLoads;
  {
    std::lock_guard<std::mutex> guard(CPUUsageLock_);
    usagePerCore_.clear();
    for (const auto& [cpu, ticks] : stat->perCpu) {
      // A processor not seen in the sample before is compared with zeros, so its first figure is
      // the average since its counters began.
      CpuTicks before;
      if (auto previous = prevCpuInfo_.find(cpu); previous != prevCpuInfo_.end()) before = previous->second;
      HostLoadInfo now = HostLoadInfo::From(ticks), was = HostLoadInfo::From(before);
      double inUse = static_cast<double>(since(now.user, was.user)) +
                     static_cast<double>(since(now.system, was.system)) +
                     static_cast<double>(since(now.nice, was.nice));
      double total = inUse + static_cast<double>(since(now.idle, was.idle));
      // With no ticks between two samples there is nothing to divide by, and the processor gets no
      // entry rather than a load of 0.
      if (total != 0) usagePerCore_[cpu] = inUse / total;
    }
    prevCpuInfo_ = stat->perCpu;
    // Copied under the lock, keyed by processor number, for the means by kind of core further
    // down. perCore cannot serve there, as its positions no longer name processors.
    threadLoads = usagePerCore_;

    bool showThreads = env().store && env().store->boolValue("CPU_hyperhreading", false);
    // Threads are listed one by one when the setting asks for it, when no core has more than one,
    // or when the topology gave no groups to pair them by.
    if (showThreads || !hasHyperthreadingCores_ || siblings_.empty()) {
      for (const auto& [cpu, usage] : usagePerCore_) perCore.push_back(usage);
    } else {
      for (const auto& group : siblings_) {
        double sum = 0;
        int count = 0;
        for (int cpu : group) {
          if (auto it = usagePerCore_.find(cpu); it != usagePerCore_.end()) {
            sum += it->second;
            ++count;
          }
        }
        // The mean is taken over the threads that have a load: 0.8 and 0.2 give 0.5, and 0.8
        // beside a thread without a load stays 0.8. A core with none is left out.
        if (count > 0) perCore.push_back(sum / count);
      }
    }
  }
  response_.usagePerCore = std::move(perCore);

  auto load = readHostLoad(*stat);
  // Reading the value unchecked relies on readHostLoad() always returning one.
  HostLoadInfo now = *load;
  double user = static_cast<double>(since(now.user, previousInfo_.user));
  double system = static_cast<double>(since(now.system, previousInfo_.system));
  double idle = static_cast<double>(since(now.idle, previousInfo_.idle));
  double nice = static_cast<double>(since(now.nice, previousInfo_.nice));
  double total = user + system + nice + idle;
  // If no tick has passed, the shares of the last sample remain in response_ and are delivered
  // again.
  if (total > 0) {
    response_.systemLoad = system / total;
    response_.userLoad = user / total;
    response_.idleLoad = idle / total;
  }
  previousInfo_ = now;
  // Nice time is part of the divisor but not of this sum: user 30, system 10, nice 10 and idle 50
  // give 0.40. The per-core figures above do count it as use.
  response_.totalUsage = response_.systemLoad + response_.userLoad;

  if (cores_) {
    // The core list names logical processors, so each kind's mean is taken over the loads of its
    // processors (before the threads of a core are paired, which would shift the positions). A
    // processor without a load this sample counts as 0; a kind without cores has no mean, its
    // field is left out rather than 0/0.
    auto meanOf = [&](coreType type) -> std::optional<double> {
      double sum = 0;
      int count = 0;
      for (const auto& core : *cores_) {
        if (core.type != type) continue;
        ++count;
        if (auto load = threadLoads.find(core.id); load != threadLoads.end()) sum += load->second;
      }
      if (count == 0) return std::nullopt;
      return sum / count;
    };
    response_.usageECores = meanOf(coreType::efficiency);
    response_.usagePCores = meanOf(coreType::performance);
  }
  deliver(response_);
}

// An empty list means there are no keys to average, which is the answer for an unknown platform
// and for Intel.
std::vector<std::string> TemperatureKeysFor(std::optional<Platform> platform) {
  if (!platform) return {};
  switch (*platform) {
    case Platform::m1: case Platform::m1Pro: case Platform::m1Max: case Platform::m1Ultra:
      return {"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b"};
    case Platform::m2: case Platform::m2Pro: case Platform::m2Max: case Platform::m2Ultra:
      return {"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j"};
    case Platform::m3: case Platform::m3Pro: case Platform::m3Max: case Platform::m3Ultra:
      return {"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B",
              "Tf0D", "Tf0E", "Tf44", "Tf49", "Tf4A", "Tf4B", "Tf4D", "Tf4E"};
    case Platform::intel:
      return {};
  }
  return {};
}

// Goes from the most exact source to the least: a labelled sensor of a listed driver, then that
// driver's first sensor, then the package thermal zone. An unreadable value moves the search on
// instead of ending it.
std::optional<double> ReadPackageTemperature(const std::filesystem::path& root) {
  auto milli = [](const std::filesystem::path& path) -> std::optional<double> {
    auto value = ReadSysInteger(path);
    if (!value) return std::nullopt;
    return static_cast<double>(*value) / 1000.0;
  };
  // The package sensor's label for each driver, the first label that is present wins.
  struct DriverRow {
    std::string_view name;
    std::string_view labels[2];
  };
  static constexpr DriverRow kDrivers[] = {
      {"coretemp", {"Package id 0", ""}},
      {"k10temp", {"Tdie", "Tctl"}},
  };
  auto hwmon = UnderRoot(root, "sys/class/hwmon");
  for (const auto& entry : ListFolder(hwmon)) {
    auto name = ReadSysText(hwmon / entry / "name");
    if (!name) continue;
    for (const auto& driver : kDrivers) {
      if (*name != driver.name) continue;
      auto files = ListFolder(hwmon / entry);
      for (auto wanted : driver.labels) {
        if (wanted.empty()) continue;
        for (const auto& file : files) {
          // The length test asks for at least one character between "temp" and "_label", which
          // "temp1_label" with its 11 has. Cutting the last six leaves "temp1", and the reading is
          // in "temp1_input".
          if (file.rfind("temp", 0) != 0 || file.size() <= 10 || file.substr(file.size() - 6) != "_label") continue;
          // An unreadable label compares unequal to any text, so it needs no check of its own.
          if (ReadSysText(hwmon / entry / file) != std::string(wanted)) continue;
          if (auto value = milli(hwmon / entry / (file.substr(0, file.size() - 6) + "_input"))) return value;
        }
      }
      if (auto value = milli(hwmon / entry / "temp1_input")) return value;
    }
  }
  auto thermal = UnderRoot(root, "sys/class/thermal");
  for (const auto& entry : ListFolder(thermal)) {
    if (entry.rfind("thermal_zone", 0) != 0) continue;
    if (ReadSysText(thermal / entry / "type") != std::string("x86_pkg_temp")) continue;
    if (auto value = milli(thermal / entry / "temp")) return value;
  }
  return std::nullopt;
}

CPUTemperatureReader::CPUTemperatureReader(ModuleType module, bool popup, bool history,
                                           Callback callback, ReaderEnvironment env)
    : Reader(module, popup, history, std::move(callback), std::move(env)) {
  initialize();
}

void CPUTemperatureReader::prepare() {
  if (env().system) list_ = TemperatureKeysFor(env().system->device().platform);
}

void CPUTemperatureReader::sample() {
  std::optional<double> result;
  SMC* smc = env().smc;
  // An available SMC is the only source asked: if none of its keys gives a usable value, the
  // result stays empty and the sensor files are not tried.
  if (smc && smc->available()) {
    for (const char* key : kFirstChoiceKeys) {
      auto reading = smc->readNumber(key);
      // A reading of 110 or more is passed over and the next key is tried.
      if (reading && *reading < 110) {
        result = reading;
        break;
      }
    }
    if (!result) {
      double sum = 0;
      int count = 0;
      for (const auto& key : list_) {
        if (auto reading = smc->readNumber(key)) {
          sum += *reading;
          ++count;
        }
      }
      // The mean is over the keys that answered, so 40, 50 and one missing key give 45. A sum of
      // zero counts as no reading.
      if (sum != 0 && count != 0) result = sum / count;
    }
  } else {
    result = ReadPackageTemperature(env().root);
  }
  deliver(result);
}

}  // namespace zidi
