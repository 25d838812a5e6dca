/*
 * Checks a hub frame in order of cost: size and nesting depth are tested on the raw text, so the
 * JSON parser never gets oversized or deeply nested input.
 */
#include "zidi/FrameworkMessage.h"

#include "qyx/json_depth.h"

namespace zidi {

qyx::Result<nlohmann::json> ParseFrameworkMessage(std::string_view text) {
  if (text.size() > kMaxFrameworkMessageSize) return qyx::Error{"message too large"};
  if (!qyx::json::DepthWithin(text, kMaxFrameworkMessageDepth)) return qyx::Error{"message nested too deeply"};
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return qyx::Error{"message is not JSON"};
  if (!parsed.is_object()) return qyx::Error{"message is not a JSON object"};
  return parsed;
}

}  // namespace zidi
