/*
 * Rewrites numbered tags in two passes, start tags first and end tags on the result, with one
 * scanner that works on characters and does not parse the XML. It also formats bytes as hex text.
 */
#include "utils/text.h"

#include "qyx/hex.h"

#include <cstdio>

namespace vesk::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Rewrites every `open` + tag + "_" + digits occurrence; `rewrite` gets the digits and returns the
// replacement and how many characters after the digits it consumes.
template <typename Rewrite>
std::string ReplaceNumbered(std::string_view text, const std::string& prefix, Rewrite rewrite) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(prefix, pos);
    if (hit == std::string_view::npos) break;
    size_t digits_begin = hit + prefix.size();
    size_t digits_end = digits_begin;
    while (digits_end < text.size() && IsDigit(text[digits_end])) ++digits_end;
    // No digit after the prefix means another name, such as dpi_number when the tag is dpi. The
    // prefix is copied and the scan goes on behind it, so each round advances.
    if (digits_end == digits_begin) {
      out.append(text.substr(pos, digits_begin - pos));
      pos = digits_begin;
      continue;
    }
    size_t consumed = 0;
    std::string replacement;
    // A refused match is copied unchanged up to the end of its digits.
    if (!rewrite(text.substr(digits_begin, digits_end - digits_begin), text.substr(digits_end),
                 &replacement, &consumed)) {
      out.append(text.substr(pos, digits_end - pos));
      pos = digits_end;
      continue;
    }
    out.append(text.substr(pos, hit - pos));
    out += replacement;
    pos = digits_end + consumed;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string xmlNormalization(std::string_view text, std::string_view tag) {
  const std::string plain(tag);
  // Whatever follows the digits is kept, so further attributes or a self-closing slash end up
  // after the new index attribute.
  std::string opened = ReplaceNumbered(
      text, "<" + plain + "_",
      [&](std::string_view digits, std::string_view, std::string* out, size_t* consumed) {
        *out = "<" + plain + " index=\"" + std::string(digits) + "\"";
        *consumed = 0;
        return true;
      });
  return ReplaceNumbered(
      opened, "</" + plain + "_",
      [&](std::string_view, std::string_view rest, std::string* out, size_t* consumed) {
        // The closing bracket must follow the digits at once; it is consumed here because the
        // replacement brings its own.
        if (rest.empty() || rest[0] != '>') return false;
        *out = "</" + plain + ">";
        *consumed = 1;
        return true;
      });
}

std::string bytesToString(const std::vector<uint8_t>& bytes) { return qyx::HexText(bytes, " "); }

}  // namespace vesk::utils
