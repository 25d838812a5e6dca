/*
 * Encodes bytes as percent escapes and decodes them again for URL paths and queries. PercentEncode
 * and QueryEscape copy unreserved bytes and hand the others to AppendEscape. The three decoders
 * share one loop, Unescape, and differ in just two choices: whether "+" means a space, and what
 * happens to a broken escape. No state is kept between calls.
 */
#include "qyx/percent_encoding.h"

#include <optional>
#include <utility>

#include "qyx/hex.h"

namespace qyx {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Plain range tests keep this independent of the locale. Bytes of 0x80 and up fail them, so UTF-8
// text is escaped byte by byte.
bool Unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void AppendEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0x0F]);
}

enum class Plus { kSpace, kKept };
enum class BrokenEscape { kFails, kScanned };

// The escape at text[0] ("%" and what follows): its byte and how many characters it takes, or
// nothing when it is broken. kScanned never fails: see LenientQueryUnescape.
std::optional<std::pair<char, size_t>> ReadEscape(std::string_view text, BrokenEscape broken) {
  const std::string_view digits = text.substr(1, 2);
  if (broken == BrokenEscape::kFails) {
    if (digits.size() < 2) return std::nullopt;
    const int high = HexDigitValue(digits[0]);
    const int low = HexDigitValue(digits[1]);
    if (high < 0 || low < 0) return std::nullopt;
    return std::pair{static_cast<char>(high << 4 | low), size_t{3}};
  }
  // Takes an optional sign, then as many hex digits as the two characters hold: "%4G" gives 0x04,
  // and "%-1" gives -1, masked to 0xFF. Three characters are consumed either way, so the "G" does
  // not reach the output.
  size_t pos = 0;
  bool negative = false;
  if (pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-')) {
    negative = digits[pos] == '-';
    ++pos;
  }
  int value = 0;
  bool any = false;
  for (; pos < digits.size() && HexDigitValue(digits[pos]) >= 0; ++pos) {
    value = value * 16 + HexDigitValue(digits[pos]);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::pair{static_cast<char>(static_cast<unsigned char>((negative ? -value : value) & 0xFF)), size_t{3}};
}

Result<std::string> Unescape(std::string_view text, Plus plus, BrokenEscape broken) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
      ++i;
    } else if (c != '%') {
      out.push_back(c);
      ++i;
    } else if (auto escape = ReadEscape(text.substr(i), broken)) {
      out.push_back(escape->first);
      // A scanned escape cut short by the end of the text, such as "%4", still counts as three
      // characters, so i may pass text.size(); the loop test allows for that.
      i += escape->second;
    } else if (broken == BrokenEscape::kScanned) {
      // Not an escape: kept as written.
      out.append(text.substr(i, 3));
      i += 3;
    } else {
      return Error{"invalid URL escape \"" + std::string(text.substr(i, 3)) + "\""};
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view alsoKept) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Unreserved(byte) || alsoKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendEscape(out, byte);
    }
  }
  return out;
}

// Since a space turns into "+", a literal "+" has to leave as "%2B", or QueryUnescape would read
// it back as a space.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Unreserved(byte)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscape(out, byte);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, Plus::kSpace, BrokenEscape::kFails); }

Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, Plus::kKept, BrokenEscape::kFails); }

// value() is there for every input: with kScanned, Unescape copies a broken escape and does not
// reach its error return.
std::string LenientQueryUnescape(std::string_view text) {
  return std::move(Unescape(text, Plus::kSpace, BrokenEscape::kScanned).value());
}

}  // namespace qyx
