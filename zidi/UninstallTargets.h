#pragma once
// What the uninstall removes: a fixed table of entries below the user's home and XDG folders, and
// the plan made from it and the environment. A base folder (HOME itself, $XDG_DATA_HOME,
// $XDG_CACHE_HOME, $XDG_CONFIG_HOME) is used only when it is absolute, free of ".." and inside HOME
// (HOME itself absolute and not "/"); otherwise the entries below it are skipped with a reason.
// An XDG variable that is unset, empty or relative is ignored and its default below HOME used, as
// the XDG base-directory rules say.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/xdg.h"

namespace zidi {

enum class TargetBase { kHome, kData, kCache, kConfig };

// One entry of the table: `name` in the folder `folder` (empty: the base itself) of `base`.
struct UninstallTarget {
  TargetBase base;
  std::string_view folder;
  std::string_view name;
  bool onlyIfEmpty;  // a folder removed only when nothing is left in it
};

// In removal order: the settings folder comes after the settings files it holds. Entries that
// other modules own (the log folder, the UI host's settings, web profile and cache) are checked
// against their owners' constants by the tests.
inline constexpr UninstallTarget kUninstallTargets[] = {
    {TargetBase::kHome, "", ".VESK", false},
    {TargetBase::kData, "", "VESK", false},
    {TargetBase::kData, "", "Ferrodock Zidi", false},
    {TargetBase::kData, "", "vesk_framework", false},
    {TargetBase::kData, "", "com.vesk.fdgearmac.ui", false},
    {TargetBase::kCache, "", "com.vesk.fdgearmac.ui", false},
    {TargetBase::kConfig, "vesk", "com.vesk.fdgear.framework.conf", false},
    {TargetBase::kConfig, "vesk", "com.vesk.fdgearmac.conf", false},
    {TargetBase::kConfig, "vesk", "com.vesk.fdgearmac.ui.conf", false},
    {TargetBase::kConfig, "", "vesk", true},
    {TargetBase::kConfig, "autostart", "com.vesk.fdgearmac.agent.desktop", false},
    {TargetBase::kConfig, "autostart", "com.vesk.fdgear.framework.agent.desktop", false},
    // The applications' own caches (Qt's, under their application names: the QML disk cache).
    {TargetBase::kCache, "", "Ferrodock Zidi", false},
    {TargetBase::kCache, "", "FDUIService", false},
};

struct PlannedTarget {
  std::string path;                  // absolute, for the log
  std::vector<std::string> folders;  // the folders from HOME down to the one that holds `name`
  std::string name;
  bool onlyIfEmpty = false;
};

struct SkippedTarget {
  std::string path;  // as far as it could be composed
  std::string reason;
};

struct UninstallPlan {
  std::string home;  // normalised; empty when HOME is unusable
  std::vector<PlannedTarget> targets;
  std::vector<SkippedTarget> skipped;
};

// An environment variable's value; nothing when unset (qyx::xdg::ProcessEnvironment: this
// process's).
using EnvironmentLookup = qyx::xdg::Environment;

// The components of an absolute path without empty and "." parts; nothing when the path is not
// absolute or holds a ".." part.
std::optional<std::vector<std::string>> absolutePathComponents(std::string_view path);

// The plan for this environment: every entry of the table either planned or skipped.
UninstallPlan planUninstall(const EnvironmentLookup& environment);

}  // namespace zidi
