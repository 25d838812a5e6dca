#pragma once
// Bytes as hex text: the one formatter and parser of hex byte strings, and the multi-line dump of
// debug lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx {

enum class HexCase { kLower, kUpper };

// The value of one hex digit of either case ('7' 7, 'b' and 'B' 11); -1 for any other character.
int HexDigitValue(char c);

// Two digits a byte with `separator` between bytes: {0x51, 0x2c} gives "512c", with " " "51 2c".
std::string HexText(const void* data, size_t size, std::string_view separator = "", HexCase digits = HexCase::kLower);
inline std::string HexText(const std::vector<uint8_t>& bytes, std::string_view separator = "",
                           HexCase digits = HexCase::kLower) {
  return HexText(bytes.data(), bytes.size(), separator, digits);
}
inline std::string HexText(std::string_view bytes, std::string_view separator = "", HexCase digits = HexCase::kLower) {
  return HexText(bytes.data(), bytes.size(), separator, digits);
}

// Pairs of hex digits of either case; spaces, tabs and line feeds between pairs are skipped
// ("512c00" and "51 2C 00" give the same bytes). Nothing for any other character, a space inside
// a pair or an odd digit.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);

// 16 bytes a line: offset, two groups of eight, printable ASCII, each line ending in a line feed:
// "00000000  7d 20 02 00 00 00 00 00  00 00 00 00 00 00 00 00  |} ..............|\n".
std::string HexDump(const std::vector<uint8_t>& data);
// The dump without its last line feed, as log lines embed it.
std::string HexDumpText(const std::vector<uint8_t>& data);

}  // namespace qyx
