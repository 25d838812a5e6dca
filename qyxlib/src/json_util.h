#pragma once
// JSON helpers shared by the library's sources (not part of the public interface).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyx/json_depth.h"
#include "qyx/result.h"

namespace qyx::internal {

// Deeper input than this is refused before parsing, so hostile bodies cannot exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

using ::qyx::json::DepthWithin;

// Strict parse of one JSON text: no comments, nothing after the value.
template <typename J>
Result<J> ParseJson(std::string_view text) {
  if (!DepthWithin(text, kMaxJsonDepth)) return Error{"JSON nested too deeply"};
  // The reader reports faults as exceptions; they stop here.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace qyx::internal
