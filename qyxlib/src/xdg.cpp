/*
 * Finds a user's base folder for data, configuration or cache, from the XDG variable if it holds
 * an absolute path and otherwise from a fixed path below HOME.
 */
#include "qyx/xdg.h"

#include <cstdlib>

namespace qyx::xdg {
namespace {

struct BaseRule {
  const char* variable;
  const char* below_home;
};

// Indexed by the value of Base, so the rows must keep the order of that enum.
constexpr BaseRule kRules[] = {
    {"XDG_DATA_HOME", "/.local/share"},
    {"XDG_CONFIG_HOME", "/.config"},
    {"XDG_CACHE_HOME", "/.cache"},
};

bool Absolute(const std::optional<std::string>& value) { return value && !value->empty() && value->front() == '/'; }

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

const char* VariableName(Base base) { return kRules[static_cast<int>(base)].variable; }

Result<std::string> BaseFolder(Base base, const Environment& environment) {
  const BaseRule& rule = kRules[static_cast<int>(base)];
  // A relative or empty value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config.
  if (auto value = environment(rule.variable); Absolute(value)) return *value;
  if (auto home = environment("HOME"); Absolute(home)) return *home + rule.below_home;
  return Error{std::string("neither ") + rule.variable + " nor HOME names an absolute folder"};
}

}  // namespace qyx::xdg
