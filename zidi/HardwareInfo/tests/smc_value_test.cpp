/*
 * Builds SMC values from a type code and raw bytes, decodes them, and compares the result with a
 * table of expected numbers. Codes the decoder does not know must give nullopt, not zero.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zidi/HardwareInfo/Kit/SMCValue.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"

namespace zidi {
namespace {

using testing::SMCValueOf;

TEST(SMCDecodeTest, DecodesEachKnownDataType) {
  struct Case {
    const char* type;
    std::vector<std::uint8_t> bytes;
    // Worked rows: 0x2A80 is 10880, and 10880 / 256 = 42.5 for "sp78"; 0x1770 is 6000, and 6000 /
    // 4 = 1500 for "fpe2".
    std::optional<double> number;
  } cases[] = {
      {"sp78", {0x2A, 0x80}, 42.5},
      {"sp78", {0xFF, 0x00}, -1.0},  // signed fixed point
      {"sp78", {0xFB, 0x80}, -4.5},
      {"sp1e", {0x40, 0x00}, 1.0},
      {"sp5a", {0x04, 0x00}, 1.0},
      {"spb4", {0x00, 0x30}, 3.0},
      {"spf0", {0x00, 0x07}, 7.0},
      {"fpe2", {0x17, 0x70}, 1500.0},
      {"ui32", {0x00, 0x00, 0x01, 0x02}, 258.0},
      {"ui16", {0x01, 0x02}, 258.0},
      {"ui8 ", {0xFF}, 255.0},
      {"fp2e", {0x12, 0x34}, std::nullopt},
      {"{fds", {0x12, 0x34}, std::nullopt},
      {"UI8 ", {0x01}, std::nullopt},  // codes compare exactly
      {"abcd", {0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeSMCNumber(SMCValueOf(c.type, c.bytes)), c.number) << c.type;
  }
  // These bytes are in the machine's own order, while the table's rows put the highest byte first.
  float half = 0.5f;
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &half, 4);
  EXPECT_EQ(DecodeSMCNumber(SMCValueOf("flt ", bytes)), 0.5);
}

}  // namespace
}  // namespace zidi
