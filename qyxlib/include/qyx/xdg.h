#pragma once
// The user's XDG base folders: $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_CACHE_HOME, each with its
// default below $HOME. A variable that is unset, empty or relative is ignored, as the XDG rules
// say; a HOME that is not absolute is an error, never the current directory.
#include <functional>
#include <optional>
#include <string>

#include "qyx/result.h"

namespace qyx::xdg {

enum class Base {
  kData,    // XDG_DATA_HOME, default $HOME/.local/share
  kConfig,  // XDG_CONFIG_HOME, default $HOME/.config
  kCache,   // XDG_CACHE_HOME, default $HOME/.cache
};

// An environment variable's value; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

// The base's variable, as its error texts name it ("XDG_DATA_HOME").
const char* VariableName(Base base);

// The folder as the variable or HOME spells it (not cleaned). The error names both variables.
Result<std::string> BaseFolder(Base base, const Environment& environment = ProcessEnvironment);

}  // namespace qyx::xdg
