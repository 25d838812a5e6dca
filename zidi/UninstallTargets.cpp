/*
 * Works out which table entries may be removed and where they lie; it removes nothing itself. HOME
 * is split into components first, because every base folder is then judged against them. Each base
 * resolves once, to components below HOME or to a reason for refusal, and the entries are planned
 * or skipped by the base they name. Paths are compared as component lists, so doubled slashes and
 * "." parts make no difference.
 */
#include "zidi/UninstallTargets.h"

#include <algorithm>

#include "qyx/xdg.h"

namespace zidi {
namespace {

// An empty list stands for the root and gives "/"; {"home", "ann"} gives "/home/ann".
std::string joinPath(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& part : components) path += "/" + part;
  return path.empty() ? "/" : path;
}

struct BaseFolder {
  // An empty list differs from none: it means the base is HOME itself, which is allowed.
  std::optional<std::vector<std::string>> below;  // components below HOME
  std::string shown;                              // for the log
  std::string reason;                             // why it is refused, when `below` is empty
};

// The base folder `which` (HOME itself when none), as every program of ours resolves it.
BaseFolder resolveBase(const EnvironmentLookup& environment, const std::vector<std::string>& home,
                       std::optional<qyx::xdg::Base> which) {
  BaseFolder base;
  if (!which) {
    base.below = std::vector<std::string>();
    base.shown = joinPath(home);
    return base;
  }
  const auto folder = qyx::xdg::BaseFolder(*which, environment);
  if (!folder) {
    base.shown = qyx::xdg::VariableName(*which);
    base.reason = folder.error();
    return base;
  }
  auto components = absolutePathComponents(*folder);
  if (!components) {
    base.shown = *folder;
    base.reason = std::string(qyx::xdg::VariableName(*which)) + " holds \"..\"";
    return base;
  }
  base.shown = joinPath(*components);
  // The size test must come first, because std::equal reads as many elements from the second range
  // as HOME has. Comparing whole components keeps /home/annex out of /home/ann, which a plain text
  // prefix would let in.
  if (components->size() < home.size() ||
      !std::equal(home.begin(), home.end(), components->begin())) {
    base.reason = std::string(qyx::xdg::VariableName(*which)) + " is outside HOME";
    return base;
  }
  base.below = std::vector<std::string>(components->begin() + static_cast<std::ptrdiff_t>(home.size()),
                                        components->end());
  return base;
}

}  // namespace

std::optional<std::vector<std::string>> absolutePathComponents(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  // Runs once more when start equals the size, where substr still gives an empty part. So "/"
  // yields an empty list rather than nothing, and "/home//ann/./" yields {"home", "ann"}.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

UninstallPlan planUninstall(const EnvironmentLookup& environment) {
  UninstallPlan plan;
  std::optional<std::string> homeValue = environment("HOME");
  std::optional<std::vector<std::string>> home;
  if (homeValue) home = absolutePathComponents(*homeValue);
  if (!home || home->empty()) {
    for (const UninstallTarget& entry : kUninstallTargets) {
      plan.skipped.push_back({std::string(entry.name), "HOME is not an absolute folder other than /"});
    }
    return plan;
  }
  plan.home = joinPath(*home);

  // Keep this in the order of TargetBase, whose value is the index below.
  const BaseFolder bases[] = {
      resolveBase(environment, *home, std::nullopt),
      resolveBase(environment, *home, qyx::xdg::Base::kData),
      resolveBase(environment, *home, qyx::xdg::Base::kCache),
      resolveBase(environment, *home, qyx::xdg::Base::kConfig),
  };
  for (const UninstallTarget& entry : kUninstallTargets) {
    const BaseFolder& base = bases[static_cast<int>(entry.base)];
    std::string shown = base.shown;
    if (!entry.folder.empty()) shown += "/" + std::string(entry.folder);
    shown += "/" + std::string(entry.name);
    if (!base.below) {
      plan.skipped.push_back({shown, base.reason});
      continue;
    }
    PlannedTarget target;
    target.folders = *base.below;
    if (!entry.folder.empty()) target.folders.emplace_back(entry.folder);
    target.name = std::string(entry.name);
    target.onlyIfEmpty = entry.onlyIfEmpty;
    // `folders` stays relative to HOME, so HOME goes back in front for the logged path.
    std::vector<std::string> full = *home;
    full.insert(full.end(), target.folders.begin(), target.folders.end());
    full.push_back(target.name);
    target.path = joinPath(full);
    plan.targets.push_back(std::move(target));
  }
  return plan;
}

}  // namespace zidi
