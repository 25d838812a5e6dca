#pragma once
// Nesting depth of JSON text, checked before it is parsed, so a deep document never reaches a
// recursive parser.
#include <cstddef>
#include <string_view>

namespace qyx::json {

// Whether no array or object in `text` nests deeper than `limit` (brackets inside strings do not
// count).
inline bool DepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace qyx::json
