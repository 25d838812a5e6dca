#pragma once
// Decoders of what HTTP requests carry besides the records: the product id of a path, the body
// of POST /config, and the text form of a configuration value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyx/result.h"

namespace qyx::api {

// Decimal text with an optional sign, within 0..65535.
qyx::Result<uint16_t> ParseProductId(std::string_view text);

// Containers nested deeper than this in a request body are refused before they are built.
inline constexpr size_t kMaxBodyDepth = 128;

// A JSON object of keys and values, at most kMaxBodyDepth containers deep; anything else is an
// error with the decoder's text.
qyx::Result<nlohmann::json> DecodeConfigObject(std::string_view body);

// A configuration value as GET /config/:key answers it: whole numbers in decimal, other numbers
// in their shortest form, booleans true/false, texts as they are, anything else empty.
std::string ConfigText(const std::optional<nlohmann::json>& value);

}  // namespace qyx::api
