/*
 * Converts bytes to hex text and back, and lays out dumps for reading. HexText and HexDump take
 * each byte as two digits, high half first, from the digit tables; ParseHex reverses this through
 * HexDigitValue and gives no partial result on bad input.
 */
#include "qyx/hex.h"

#include <cstdio>

namespace qyx {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexText(const void* data, size_t size, std::string_view separator, HexCase digits) {
  const char* table = digits == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(size * (2 + separator.size()));
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += separator;
    out.push_back(table[bytes[i] >> 4]);
    out.push_back(table[bytes[i] & 0x0F]);
  }
  return out;
}

// Blanks may stand between bytes but not inside one: "0A 1b" gives 10 and 27, while "a b" and
// "abc" give nullopt. Empty text gives an empty vector.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
  return out;
}

// Each line covers 16 bytes: offset, hex columns, then the printable ASCII with dots for the rest.
// A 20-byte input gives lines at 00000000 and 00000010.
std::string HexDump(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx  ", line);
    out += offset;
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const uint8_t b = data[line + i];
        out.push_back(kLowerDigits[b >> 4]);
        out.push_back(kLowerDigits[b & 0x0F]);
        out.push_back(' ');
        text.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      } else {
        // Pads a short last line so that its text column lines up with the others.
        out += "   ";
      }
      if (i == 7) out += " ";
    }
    out += " |" + text + "|\n";
  }
  return out;
}

std::string HexDumpText(const std::vector<uint8_t>& data) {
  std::string text = HexDump(data);
  // Empty data gives an empty dump, on which back() must not be called.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace qyx
