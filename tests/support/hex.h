#pragma once
// Bytes as test texts: "51 2c 00" (lower case, one space between bytes) and back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::testing {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// Pairs of hex digits; white space between pairs is ignored ("512c00" == "51 2c 00").
// Nothing for any other character or an odd digit.
std::optional<Bytes> ParseHex(std::string_view text);
// ParseHex for texts a test writes itself: aborts the test program on a malformed text.
Bytes FromHex(std::string_view text);

}  // namespace qyx::testing
