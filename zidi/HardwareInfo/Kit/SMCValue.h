#pragma once
// The bytes of an SMC key and what they mean: the data-type codes, the decoder of numbers, and the
// "fpe2" fan speeds the client and the backends both write.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zidi {

struct SMCKeyValue {
  std::string key;
  std::uint32_t dataSize = 0;
  std::string dataType;
  std::array<std::uint8_t, 32> bytes{};
};

// The data-type codes the client decodes, in table order.
enum class SMCValueFormat {
  ui8, ui16, ui32, sp1e, sp3c, sp5b, sp5a, sp69, sp78, sp87, sp96, spb4, spf0, flt, fpe2, fp2e, fds
};

// Decodes a key's bytes as SMC.readNumber does; none for codes that carry no number.
std::optional<double> DecodeSMCNumber(const SMCKeyValue& value);

// The keys the client and the applesmc backend agree on besides the per-fan ones.
inline constexpr std::string_view kForcedMaskKey = "FS! ";
inline constexpr std::string_view kFanCountKey = "FNum";

// The largest speed "fpe2" holds.
inline constexpr int kMaxFpe2 = 16383;
// n (0..16383) as the unsigned two-fraction-bit "fpe2" bytes.
std::array<std::uint8_t, 2> Fpe2Bytes(int n);
int Fpe2Value(const SMCKeyValue& value);

// Sets the value's data type and its data bytes (the rest zero).
void FillSMCValue(SMCKeyValue& value, std::string_view dataType, std::initializer_list<std::uint8_t> bytes);

}  // namespace zidi
