// The uninstall's plan: which bases are used, which defaults apply, which targets are skipped.
#include <gtest/gtest.h>

#include <map>

#include <QCoreApplication>
#include <QStandardPaths>

#include <algorithm>

#include "AppIdentity.h"
#include "FDUIService/AppDelegate.h"
#include "FDUIService/Utils/GenerateLogHelper.h"
#include "FDUIService/Web/DeviceWebHost.h"
#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "UninstallTargets.h"
#include "qyx/config.h"
#include "tests/support/temp_home.h"

namespace zidi {
namespace {

// The map is captured by value, so the returned lookup stays valid after the temporary map a test
// passes in is gone. A missing name gives nullopt while a name stored as "" gives an empty string,
// which lets tests tell an unset variable from an empty one.
EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Plan order is kept, so comparing the result with a list checks the order of the targets too.
std::vector<std::string> plannedPaths(const UninstallPlan& plan) {
  std::vector<std::string> paths;
  for (const PlannedTarget& target : plan.targets) paths.push_back(target.path);
  return paths;
}

TEST(UninstallTargets, DefaultsBelowHomeWhenXdgUnsetOrRelative) {
  // Tests below pick targets by index into this order, for example 1 for the data folder's VESK, 7
  // for a settings file and 10 for an autostart entry. The settings folder at 9 follows the three
  // files in it, which must be gone before it can be empty.
  const std::vector<std::string> expected = {
      "/home/u/.VESK",
      "/home/u/.local/share/VESK",
      "/home/u/.local/share/Ferrodock Zidi",
      "/home/u/.local/share/vesk_framework",
      "/home/u/.local/share/com.vesk.fdgearmac.ui",
      "/home/u/.cache/com.vesk.fdgearmac.ui",
      "/home/u/.config/vesk/com.vesk.fdgear.framework.conf",
      "/home/u/.config/vesk/com.vesk.fdgearmac.conf",
      "/home/u/.config/vesk/com.vesk.fdgearmac.ui.conf",
      "/home/u/.config/vesk",
      "/home/u/.config/autostart/com.vesk.fdgearmac.agent.desktop",
      "/home/u/.config/autostart/com.vesk.fdgear.framework.agent.desktop",
      "/home/u/.cache/Ferrodock Zidi",
      "/home/u/.cache/FDUIService",
  };
  // The second environment holds what must count as unset: an empty value, a bare relative one and
  // "./x". Its HOME has doubled and trailing slashes, which must collapse to /home/u.
  const std::map<std::string, std::string> environments[] = {
      {{"HOME", "/home/u"}},
      {{"HOME", "/home//u/"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "./x"}},
  };
  for (const auto& environment : environments) {
    const UninstallPlan plan = planUninstall(environmentOf(environment));
    EXPECT_EQ(plannedPaths(plan), expected);
    // A relative base falls back to the default and skips nothing, unlike an absolute base outside
    // HOME, whose targets are refused.
    EXPECT_TRUE(plan.skipped.empty());
    EXPECT_EQ(plan.home, "/home/u");
  }
}

TEST(UninstallTargets, OnlyTheSettingsFolderWaitsUntilEmpty) {
  const UninstallPlan plan = planUninstall(environmentOf({{"HOME", "/h"}}));
  // Comparing the two booleans checks both directions: the flag is set on the settings folder and
  // clear on the other targets.
  for (const PlannedTarget& target : plan.targets) EXPECT_EQ(target.onlyIfEmpty, target.path == "/h/.config/vesk");
  // The folders are the steps from HOME down to the target's parent; the target's own last
  // component is in name. For /h/.config/vesk that leaves just ".config".
  EXPECT_EQ(plan.targets[9].folders, (std::vector<std::string>{".config"}));
  EXPECT_EQ(plan.targets[7].folders, (std::vector<std::string>{".config", "vesk"}));
  EXPECT_EQ(plan.targets[7].name, "com.vesk.fdgearmac.conf");
}

TEST(UninstallTargets, XdgFoldersInsideHomeAreUsedAsGiven) {
  // Three shapes of base: a folder below HOME, HOME itself, and one spelled with "/./" and a
  // trailing slash. Spaces, quotes and dollar signs must come through unchanged.
  const UninstallPlan plan = planUninstall(environmentOf({{"HOME", "/h o/'q' $x"},
                                                          {"XDG_DATA_HOME", "/h o/'q' $x/d \"1\""},
                                                          {"XDG_CACHE_HOME", "/h o/'q' $x"},
                                                          {"XDG_CONFIG_HOME", "/h o/'q' $x/./c/"}}));
  ASSERT_TRUE(plan.skipped.empty());
  EXPECT_EQ(plan.targets[1].path, "/h o/'q' $x/d \"1\"/VESK");
  EXPECT_EQ(plan.targets[1].folders, (std::vector<std::string>{"d \"1\""}));
  EXPECT_EQ(plan.targets[5].path, "/h o/'q' $x/com.vesk.fdgearmac.ui");
  // With the cache base equal to HOME there is no folder between HOME and the target.
  EXPECT_TRUE(plan.targets[5].folders.empty());
  EXPECT_EQ(plan.targets[10].path, "/h o/'q' $x/c/autostart/com.vesk.fdgearmac.agent.desktop");
}

TEST(UninstallTargets, BasesOutsideHomeAreSkippedAlone) {
  struct Case {
    const char* variable;
    const char* value;
    // The number of targets below the variable's base: 4 for data, 3 for cache, 6 for config. The
    // last of the 14 sits directly in HOME.
    std::size_t skipped;
  } cases[] = {
      {"XDG_DATA_HOME", "/elsewhere/share", 4},
      {"XDG_DATA_HOME", "/home/user2/.local/share", 4},  // a sibling whose name starts like HOME
      {"XDG_DATA_HOME", "/home/u/../v/share", 4},
      {"XDG_DATA_HOME", "/", 4},
      {"XDG_CACHE_HOME", "/tmp", 3},
      {"XDG_CONFIG_HOME", "/etc", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const UninstallPlan plan = planUninstall(environmentOf({{"HOME", "/home/u"}, {c.variable, c.value}}));
    EXPECT_EQ(plan.skipped.size(), c.skipped);
    // Planned and skipped targets must add up to the whole table, so none can vanish without a
    // reason being given.
    EXPECT_EQ(plan.targets.size() + plan.skipped.size(), std::size(kUninstallTargets));
    for (const SkippedTarget& skipped : plan.skipped) EXPECT_NE(skipped.reason.find(c.variable), std::string::npos);
    // The target directly in HOME depends on no XDG variable, so a bad base must not take it
    // along.
    EXPECT_EQ(plan.targets.front().path, "/home/u/.VESK");
  }
}

TEST(UninstallTargets, UnusableHomeSkipsEverything) {
  // "/", "//" and "/./" leave no component once cleaned, and accepting them would make the whole
  // file system count as home. A ".." is refused as well.
  const std::optional<std::string> homes[] = {std::nullopt, "", "/", "//", "relative/home", "/home/u/..", "/./"};
  for (const auto& home : homes) {
    SCOPED_TRACE(home.value_or("(unset)"));
    // The data base is absolute and would be usable, but without a valid HOME there is nothing to
    // check it against, so it is skipped too.
    std::map<std::string, std::string> environment = {{"XDG_DATA_HOME", "/home/u/.local/share"}};
    if (home) environment["HOME"] = *home;
    const UninstallPlan plan = planUninstall(environmentOf(environment));
    EXPECT_TRUE(plan.targets.empty());
    EXPECT_EQ(plan.skipped.size(), std::size(kUninstallTargets));
    EXPECT_EQ(plan.home, "");
  }
}

// Every program finds the data folder through one function; the uninstall must find the same one.
TEST(UninstallTargets, DataFolderAgreesWithTheSharedOne) {
  const std::optional<std::string> dataHomes[] = {std::nullopt, "", "relative/share", "/home/u//d/./e/", "/home/u"};
  for (const auto& dataHome : dataHomes) {
    SCOPED_TRACE(dataHome.value_or("(unset)"));
    qyx::testing::ScopedEnv home("HOME", "/home/u");
    qyx::testing::ScopedEnv data("XDG_DATA_HOME", dataHome);
    // The real process environment is used here because the shared function takes no lookup; both
    // sides must read the same variables.
    const UninstallPlan plan = planUninstall(&processEnvironment);
    const auto shared = qyx::config::GetApplicationSupportPath("VESK");
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(plan.targets.at(1).path, shared.value());
  }
}

// Entries that other modules own are where their owners keep them: renaming an owner's constant
// fails here instead of leaving that data behind. The caches are where Qt puts an application's
// (its QML disk cache among them), for the names the two programs give themselves.
TEST(UninstallTargets, EachEntryIsWhereItsOwnerKeepsIt) {
  const std::string home = "/home/u";
  qyx::testing::ScopedEnv homeVariable("HOME", home);
  // Each base gets its own folder, so a target planned below the wrong base cannot match by
  // accident.
  qyx::testing::ScopedEnv data("XDG_DATA_HOME", home + "/d");
  qyx::testing::ScopedEnv cache("XDG_CACHE_HOME", home + "/c");
  qyx::testing::ScopedEnv config("XDG_CONFIG_HOME", home + "/f");
  const auto planned = plannedPaths(planUninstall(&processEnvironment));
  // Qt builds the cache path from the application name, so the name is switched for one query and
  // then put back, leaving global state as other tests expect it.
  const auto qtCache = [](const char* applicationName) {
    const QString before = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QString::fromUtf8(applicationName));
    const std::string path = QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString();
    QCoreApplication::setApplicationName(before);
    return path;
  };
  const struct {
    const char* owner;
    std::string path;
  } owned[] = {
      {"the applications' log folder", home + "/d/" + vesk::shared::kLogFolderName},
      {"the maker folder", *qyx::config::GetApplicationSupportPath(fdui::kMakerFolderName)},
      {"the UI host's settings", home + "/f/vesk/" + fdui::kBundleIdentifier + ".conf"},
      {"the tray application's settings", home + "/f/vesk/" + kAppId + ".conf"},
      {"the UI host's web storage", home + "/d/" + fdui::kWebProfileName},
      {"the UI host's web cache", home + "/c/" + fdui::kWebProfileName},
      {"the tray application's cache", qtCache(kAppName)},
      {"the UI host's cache", qtCache(fdui::kApplicationName)},
  };
  // The check runs one way: each owner's path must be in the plan. Plan entries without a row
  // here, such as the autostart files, are not compared with an owner.
  for (const auto& entry : owned) {
    EXPECT_NE(std::find(planned.begin(), planned.end(), entry.path), planned.end()) << entry.owner << ": " << entry.path;
  }
}

TEST(UninstallTargets, PathComponents) {
  EXPECT_EQ(absolutePathComponents("/a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
  // The root is a valid path with no components, which differs from the nullopt given for an
  // unusable path.
  EXPECT_EQ(absolutePathComponents("/"), std::vector<std::string>{});
  // Only a component that is exactly ".." is refused; names that merely begin or end with two dots
  // are ordinary.
  EXPECT_EQ(absolutePathComponents("/a/..b/c.."), (std::vector<std::string>{"a", "..b", "c.."}));
  EXPECT_FALSE(absolutePathComponents("a/b"));
  EXPECT_FALSE(absolutePathComponents(""));
  // The ".." is not resolved to "/b": if "a" were a symbolic link, the kernel could end up
  // somewhere else.
  EXPECT_FALSE(absolutePathComponents("/a/../b"));
}

}  // namespace
}  // namespace zidi
