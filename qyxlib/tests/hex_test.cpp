#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qyx/hex.h"

namespace qyx {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HexTest, TextInEachFormTheTreeUses) {
  struct Case {
    Bytes bytes;
    std::string_view separator;
    HexCase digits;
    std::string text;
  };
  const Case cases[] = {
      {{}, " ", HexCase::kLower, ""},
      {{0xFF}, " ", HexCase::kLower, "ff"},
      {{0x51, 0x2C, 0x00, 0x00}, " ", HexCase::kLower, "51 2c 00 00"},  // SDK logs and test texts
      {{0x51, 0x2C, 0xAB}, " ", HexCase::kUpper, "51 2C AB"},           // assignment reports in logs
      {{0x00, 0x7F, 0x80, 0xFF}, "", HexCase::kLower, "007f80ff"},      // simulator wire, file names
  };
  for (const auto& c : cases) EXPECT_EQ(HexText(c.bytes, c.separator, c.digits), c.text);
  EXPECT_EQ(HexText(std::string_view("a/\xFF", 3)), "612fff");
}

// Every character: the digits of both cases give their values, nothing else one.
TEST(HexTest, DigitValueOfEveryCharacter) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = -128; i < 128; ++i) {
    const char c = static_cast<char>(i);
    const auto lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    const int expected = lower == std::string_view::npos ? -1 : static_cast<int>(lower);
    EXPECT_EQ(HexDigitValue(c), expected) << i;
  }
}

TEST(HexTest, ParsesPairsAndRefusesAnythingElse) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"512c00", Bytes{0x51, 0x2C, 0x00}},
      {"51 2C 00", Bytes{0x51, 0x2C, 0x00}},
      {" 51\t2c\n00 ", Bytes{0x51, 0x2C, 0x00}},
      {"aBcD", Bytes{0xAB, 0xCD}},
      {"5", std::nullopt},
      {"51 2", std::nullopt},
      {"5 1", std::nullopt},
      {"0x51", std::nullopt},
      {"zz", std::nullopt},
      {"51,2c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHex(c.text), c.bytes) << c.text;
  const std::string huge(1 << 20, 'a');
  EXPECT_EQ(ParseHex(huge)->size(), 1u << 19);
}

TEST(HexTest, DumpIsLinesOfSixteenWithOffsetGroupsAndPrintableText) {
  struct Case {
    Bytes data;
    std::string expected;
  };
  Bytes seventeen(17, 0x41);
  seventeen[16] = 0x7F;
  Bytes eighteen(18, 0);
  eighteen[0] = 0x7D;
  eighteen[1] = 0x20;
  eighteen[2] = 0x02;
  eighteen[16] = 'A';
  eighteen[17] = 0xFF;
  const Case cases[] = {
      {{}, ""},
      {{0x7D, 0x20, 0x02}, "00000000  7d 20 02                                          |} .|\n"},
      {seventeen,
       "00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
       "00000010  7f                                                |.|\n"},
      {eighteen,
       "00000000  7d 20 02 00 00 00 00 00  00 00 00 00 00 00 00 00  |} ..............|\n"
       "00000010  41 ff                                             |A.|\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexDump(c.data), c.expected);
    // The text form is the same dump without its last line feed.
    EXPECT_EQ(HexDumpText(c.data), c.expected.empty() ? "" : c.expected.substr(0, c.expected.size() - 1));
  }
}

}  // namespace
}  // namespace qyx
