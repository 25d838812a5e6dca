// libFuzzer target for the uninstall's plan: HOME and the three XDG folders as the environment
// gives them (the input split at NUL bytes). Whatever they hold, every planned entry lies strictly
// below HOME, names no "." or ".." part, and every entry of the table is planned or skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "zidi/UninstallTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const char* const kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  for (const char* name : kNames) {
    if (start > text.size()) break;
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    values[name] = text.substr(start, end - start);
    start = end + 1;
  }
  const zidi::UninstallPlan plan = zidi::planUninstall([&](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
  if (plan.targets.size() + plan.skipped.size() != std::size(zidi::kUninstallTargets)) std::abort();
  if (!plan.targets.empty() && (plan.home.empty() || plan.home == "/")) std::abort();
  for (const zidi::PlannedTarget& target : plan.targets) {
    if (target.path.rfind(plan.home + "/", 0) != 0) std::abort();
    for (const std::string& folder : target.folders) {
      if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) std::abort();
    }
    if (target.path.find("/../") != std::string::npos || target.path.find("//") != std::string::npos) std::abort();
  }
  return 0;
}
