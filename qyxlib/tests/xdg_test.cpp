/*
 * Checks how BaseFolder chooses the data, config or cache folder: the base's own XDG variable when
 * it holds an absolute path, else a fixed folder below an absolute HOME, else an error. The table
 * and the error test pass in a lookup function, so the real environment has no part in them. The
 * last test leaves the lookup out and sets the process's variable instead.
 */
#include "qyx/xdg.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "test_util.h"

namespace qyx::xdg {
namespace {

struct Case {
  const char* what;
  Base base;
  // All that the lookup can see: a name left out is unset, which is distinct from one set to an
  // empty string.
  std::map<std::string, std::string> environment;
  std::string folder;  // empty: an error
};

TEST(XdgBaseFolder, VariableWhenAbsoluteElseTheDefaultBelowHome) {
  // An unusable variable is passed over rather than reported: "cache" with HOME at /home/u gives
  // /home/u/.cache. Only when HOME is missing, empty or relative as well does the row expect an
  // error.
  const std::vector<Case> cases = {
      {"data from its variable", Base::kData, {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data"},
      {"config from its variable", Base::kConfig, {{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/home/u"}},
       "/x/config"},
      {"cache from its variable", Base::kCache, {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache"},
      {"the variable is kept as spelt", Base::kData, {{"XDG_DATA_HOME", "/x//data/"}}, "/x//data/"},
      {"data default", Base::kData, {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"config default", Base::kConfig, {{"HOME", "/home/u"}}, "/home/u/.config"},
      {"cache default", Base::kCache, {{"HOME", "/home/u"}}, "/home/u/.cache"},
      {"another base's variable is not this one's", Base::kConfig, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}},
       "/home/u/.config"},
      {"empty variable", Base::kData, {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"relative variable", Base::kCache, {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}}, "/home/u/.cache"},
      {"no HOME", Base::kData, {}, ""},
      {"empty HOME", Base::kConfig, {{"HOME", ""}}, ""},
      {"relative HOME", Base::kCache, {{"HOME", "home/u"}}, ""},
      {"relative variable and relative HOME", Base::kData, {{"XDG_DATA_HOME", "d"}, {"HOME", "h"}}, ""},
      {"absolute variable needs no HOME", Base::kConfig, {{"XDG_CONFIG_HOME", "/c"}}, "/c"},
  };
  for (const Case& c : cases) {
    // The return type is spelt out because the two returns differ in type, and a lambda could not
    // deduce one from them.
    const auto folder = BaseFolder(c.base, [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    if (c.folder.empty()) {
      EXPECT_FALSE(folder.ok()) << c.what;
    } else {
      // A failed result has no folder to compare, so the test stops here instead of reading it.
      ASSERT_TRUE(folder.ok()) << c.what << ": " << folder.error();
      EXPECT_EQ(*folder, c.folder) << c.what;
    }
  }
}

TEST(XdgBaseFolder, ErrorNamesTheVariableAndHome) {
  // Leaves every variable unset, so the message has to name the variable of the base that was
  // asked for.
  const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(BaseFolder(Base::kConfig, none).error(), "neither XDG_CONFIG_HOME nor HOME names an absolute folder");
  EXPECT_EQ(BaseFolder(Base::kData, none).error(), "neither XDG_DATA_HOME nor HOME names an absolute folder");
}

TEST(XdgBaseFolder, ReadsTheProcessEnvironmentByDefault) {
  const testing::ScopedEnv cache("XDG_CACHE_HOME", "/somewhere/cache");
  const auto folder = BaseFolder(Base::kCache);
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, "/somewhere/cache");
}

}  // namespace
}  // namespace qyx::xdg
