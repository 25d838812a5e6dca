/*
 * Runs outside programs and answers a few named system values from Linux's own files. runProcess
 * fills a request for the shared process runner and passes the captured output through RepairUtf8.
 * sysctlByName looks a name up in a table of source functions, each of which reads below the given
 * root and gives none when its data is missing. Only sysctlByName turns that none into a printed
 * error and 0.
 */
#include "zidi/HardwareInfo/Kit/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "zidi/HardwareInfo/Kit/Log.h"
#include "qyx/utf8.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"
#include "platform/process/runner.h"

namespace zidi {
namespace {

// 16 × 1,048,576 = 16,777,216 bytes, handed to the runner as its output cap.
constexpr std::size_t kMaxOutputBytes = 16u << 20;

}  // namespace

std::string RepairUtf8(const std::string& bytes) {
  return qyx::ReplaceInvalidUtf8(bytes);
}

std::optional<std::string> runProcess(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout) {
  platform::process::RunRequest request;
  request.argv.reserve(arguments.size() + 1);
  // The program path takes the place of argv[0], so the caller's arguments start at argv[1].
  request.argv.push_back(path);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.limit = timeout;
  request.capture = true;
  request.output_cap = kMaxOutputBytes;
  request.on_timeout = platform::process::OnTimeout::kKill;
  auto run = platform::process::SystemRunner()->Run(request);
  if (!run.ok()) {
    HW_LOG(debug, "", "runProcess: " + run.error());
    return std::nullopt;
  }
  if (run->out.empty()) return std::nullopt;
  return RepairUtf8(run->out);
}

namespace {

// Logical processors: every cpuN folder of the topology; online: the "online" list.
std::optional<std::int64_t> logicalCount(const std::filesystem::path& root) {
  std::int64_t count = 0;
  for (const auto& name : ListFolder(UnderRoot(root, "sys/devices/system/cpu"))) {
    // The folder also holds entries such as "cpufreq" and "cpuidle"; requiring a number after
    // "cpu" leaves them out while "cpu12" counts.
    if (name.size() > 3 && name.rfind("cpu", 0) == 0 && ParseInteger(name.substr(3))) ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<std::int64_t> onlineCount(const std::filesystem::path& root) {
  auto text = ReadSysText(UnderRoot(root, "sys/devices/system/cpu/online"));
  if (!text) return std::nullopt;
  auto cpus = ParseCpuList(*text);
  if (!cpus || cpus->empty()) return std::nullopt;
  return static_cast<std::int64_t>(cpus->size());
}

// Physical cores: distinct (package, core) pairs of the processors' topology.
std::optional<std::int64_t> physicalCount(const std::filesystem::path& root) {
  std::set<std::pair<std::int64_t, std::int64_t>> cores;
  auto cpuRoot = UnderRoot(root, "sys/devices/system/cpu");
  for (const auto& name : ListFolder(cpuRoot)) {
    if (name.size() <= 3 || name.rfind("cpu", 0) != 0 || !ParseInteger(name.substr(3))) continue;
    auto package = ReadSysInteger(cpuRoot / name / "topology/physical_package_id");
    auto core = ReadSysInteger(cpuRoot / name / "topology/core_id");
    // Core ids can repeat between packages, so the package is part of the pair. Two hardware
    // threads of one core give the same pair, which the set keeps once. A processor lacking either
    // id is left out.
    if (package && core) cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::int64_t>(cores.size());
}

std::optional<std::int64_t> memorySize(const std::filesystem::path& root) {
  auto text = ReadSysFile(UnderRoot(root, "proc/meminfo"));
  if (!text) return std::nullopt;
  auto at = text->find("MemTotal:");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "MemTotal:". The 64-character window is enough for the number and its unit,
  // and saves splitting the whole file.
  auto parts = SplitWhitespace(std::string_view(*text).substr(at + 9, 64));
  if (parts.empty()) return std::nullopt;
  auto kib = ParseInteger(parts[0]);
  // The upper bound keeps the multiplication by 1024 from overflowing: 16384 kB passes and becomes
  // 16,777,216 bytes.
  if (!kib || *kib < 0 || *kib > (INT64_MAX >> 10)) return std::nullopt;
  return *kib * 1024;
}

}  // namespace

std::int64_t sysctlByName(const std::string& name, const std::filesystem::path& root) {
  using Source = std::optional<std::int64_t> (*)(const std::filesystem::path&);
  static const std::map<std::string, Source> kSources = {
      {"hw.logicalcpu", logicalCount},
      {"hw.ncpu", onlineCount},
      {"hw.physicalcpu", physicalCount},
      {"hw.memsize", memorySize},
  };
  auto source = kSources.find(name);
  if (source == kSources.end()) {
    std::printf("%s\n", std::strerror(ENOENT));
    std::fflush(stdout);
    return 0;
  }
  auto value = source->second(root);
  if (!value) {
    std::printf("%s\n", std::strerror(ENOENT));
    std::fflush(stdout);
    return 0;
  }
  return *value;
}

}  // namespace zidi
