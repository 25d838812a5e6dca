#pragma once
// Strict UTF-8 decoding for typed text.
#include <optional>
#include <string>
#include <string_view>

namespace platform::input {

// The code points of `text`; nothing when it is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<std::u32string> DecodeUtf8(std::string_view text);

}  // namespace platform::input
