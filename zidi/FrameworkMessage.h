#pragma once
// Text frames of the web framework's hub: one JSON object each. The one parser of them, used by
// the framework client for "cmd" and by the power-update decoder.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyx/result.h"

namespace zidi {

// Hub frames are small records; a larger one is refused before it is parsed.
inline constexpr std::size_t kMaxFrameworkMessageSize = 64 * 1024;
inline constexpr std::size_t kMaxFrameworkMessageDepth = 16;

// The frame's JSON object; an error for text that is too large, nested too deeply, not JSON or
// not an object.
qyx::Result<nlohmann::json> ParseFrameworkMessage(std::string_view text);

}  // namespace zidi
