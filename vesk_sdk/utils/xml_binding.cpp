/*
 * Converts the text of XML values to integers and flags, reporting bad input as a status. Empty
 * text gives 0 or false, while text of blanks alone is an error, and the output is written only on
 * success.
 */
#include "utils/xml_binding.h"

#include <array>

namespace vesk::xml {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

qyx::Status ParseInt(std::string_view text, int64_t* out) {
  if (text.empty()) {
    *out = 0;
    return {};
  }
  std::string_view t = Trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return qyx::Error{"invalid integer \"" + std::string(text) + "\""};
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : t) {
    if (c < '0' || c > '9') return qyx::Error{"invalid integer \"" + std::string(text) + "\""};
    int d = c - '0';
    // Tests before multiplying, so v never overflows. With v at -922337203685477580, a next digit
    // of 8 gives exactly INT64_MIN, while for 9 the bound becomes -922337203685477579 and the
    // number is refused.
    if (v < (kMin + d) / 10) return qyx::Error{"integer out of range \"" + std::string(text) + "\""};
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range.
    if (v == kMin) return qyx::Error{"integer out of range \"" + std::string(text) + "\""};
    v = -v;
  }
  *out = v;
  return {};
}

qyx::Status ParseFlag(std::string_view text, bool* out) {
  if (text.empty()) {
    *out = false;
    return {};
  }
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  std::string_view t = Trim(text);
  for (auto s : kTrue) {
    if (t == s) {
      *out = true;
      return {};
    }
  }
  for (auto s : kFalse) {
    if (t == s) {
      *out = false;
      return {};
    }
  }
  // The spellings are compared exactly, so mixed case such as tRUE ends here.
  return qyx::Error{"invalid flag \"" + std::string(text) + "\""};
}

}  // namespace vesk::xml
