/*
 * Translates between raw SMC bytes and numbers. DecodeSMCNumber finds the data-type code in a
 * table and then either scales a signed fixed-point word or decodes by format. Fpe2Bytes and
 * Fpe2Value are the two directions of the fan-speed encoding.
 */
#include "zidi/HardwareInfo/Kit/SMCValue.h"

#include <cmath>
#include <cstring>

namespace zidi {
namespace {

struct FormatRow {
  SMCValueFormat format;
  std::string_view code;
  int fractionBits;  // for the signed fixed-point codes; -1 for the others
};

constexpr FormatRow kFormats[] = {
    {SMCValueFormat::ui8, "ui8 ", -1},  {SMCValueFormat::ui16, "ui16", -1},
    {SMCValueFormat::ui32, "ui32", -1}, {SMCValueFormat::sp1e, "sp1e", 14},
    {SMCValueFormat::sp3c, "sp3c", 12}, {SMCValueFormat::sp5b, "sp5b", 11},
    {SMCValueFormat::sp5a, "sp5a", 10}, {SMCValueFormat::sp69, "sp69", 9},
    {SMCValueFormat::sp78, "sp78", 8},  {SMCValueFormat::sp87, "sp87", 7},
    {SMCValueFormat::sp96, "sp96", 6},  {SMCValueFormat::spb4, "spb4", 4},
    {SMCValueFormat::spf0, "spf0", 0},  {SMCValueFormat::flt, "flt ", -1},
    {SMCValueFormat::fpe2, "fpe2", -1}, {SMCValueFormat::fp2e, "fp2e", -1},
    {SMCValueFormat::fds, "{fds", -1},
};

}  // namespace

std::optional<double> DecodeSMCNumber(const SMCKeyValue& value) {
  const auto& b = value.bytes;
  for (const auto& row : kFormats) {
    if (row.code != value.dataType) continue;
    // Big-endian: the first byte is the high one.
    std::uint16_t word = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    // Dividing by 2^fractionBits places the binary point: 0x1A 0x80 in "sp78" is 6784 / 256 =
    // 26.5.
    if (row.fractionBits >= 0) {
      // The sp codes are signed fixed point: 0xFF 0x00 in "sp78" is -1 degree, not 255.
      return std::ldexp(static_cast<double>(static_cast<std::int16_t>(word)), -row.fractionBits);
    }
    switch (row.format) {
      case SMCValueFormat::ui8:
        return static_cast<double>(b[0]);
      case SMCValueFormat::ui16:
        return static_cast<double>(word);
      case SMCValueFormat::ui32:
        // The cast keeps a first byte of 0x80 or more from being shifted into the sign bit of an
        // int.
        return static_cast<double>((static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      case SMCValueFormat::flt: {
        float number;
        std::memcpy(&number, b.data(), sizeof number);
        return static_cast<double>(number);
      }
      case SMCValueFormat::fpe2:
        return static_cast<double>(b[0] * 64 + b[1] / 4);
      // "fp2e" and "{fds" are in the table but have no numeric decoding here.
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Equals n shifted left by two bits, high byte first: 2000 gives 31 and 8000 % 256 = 64, and back
// 31 * 64 + 64 / 4 = 2000.
std::array<std::uint8_t, 2> Fpe2Bytes(int n) {
  return {static_cast<std::uint8_t>(n / 64), static_cast<std::uint8_t>((n * 4) % 256)};
}

int Fpe2Value(const SMCKeyValue& value) { return value.bytes[0] * 64 + value.bytes[1] / 4; }

void FillSMCValue(SMCKeyValue& value, std::string_view dataType, std::initializer_list<std::uint8_t> bytes) {
  value.dataType = std::string(dataType);
  value.dataSize = static_cast<std::uint32_t>(bytes.size());
  value.bytes = {};
  std::size_t i = 0;
  // The loop has no bound of its own, so the list must hold at most 32 bytes.
  for (auto byte : bytes) value.bytes[i++] = byte;
}

}  // namespace zidi
