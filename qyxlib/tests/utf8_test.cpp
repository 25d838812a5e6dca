/*
 * Checks the UTF-8 functions against literal bytes and code points. The main table holds the
 * strict decode, the lenient decode and the repair of each text to one set of expectations, and
 * encodes the lenient result again to show that it matches the repair. The remaining tests take
 * single offsets, megabyte-sized texts, wide strings and the code points where the encoded length
 * changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "qyx/utf8.h"

namespace qyx {
namespace {

// One table for the codec: the strict decode, the lenient decode and the repair of each text.
struct Utf8Case {
  const char* name;
  std::string text;
  bool well_formed;
  std::u32string lenient;  // the lenient decode; the strict one when well-formed
  std::string repaired;
};

// In the malformed rows each byte that belongs to no complete character gets its own U+FFFD: F0 9F
// 98 lacks its fourth byte and gives three, while E2 before "(b" gives one and leaves the ASCII
// alone. Texts with a NUL are built with a length, as a plain literal would end at it.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, U"", ""},
    {"ascii and one of each length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, U"a\u00E9\u20AC\U0001F600",
     "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"highest scalar values", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true, U"\uD7FF\uE000\U0010FFFF",
     "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
    {"NUL byte", std::string("a\0b", 3), true, std::u32string(U"a\0b", 3), std::string("a\0b", 3)},
    {"truncated two bytes", "\xC3", false, U"\uFFFD", "\xEF\xBF\xBD"},
    {"truncated four bytes", "\xF0\x9F\x98", false, U"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"truncated at the end", "\xC3\xA9\xE2\x82", false, U"\u00E9\uFFFD\uFFFD", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong slash", "\xC0\xAF", false, U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong NUL", "\xC0\x80", false, U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x80\xAF", false, U"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"invalid lead byte", "\xFF", false, U"\uFFFD", "\xEF\xBF\xBD"},
    {"stray continuation byte", "a\x80", false, U"a\uFFFD", "a\xEF\xBF\xBD"},
    {"lead byte before ASCII", "\xE2(b", false, U"\uFFFD(b", "\xEF\xBF\xBD(b"},
};

TEST(Utf8Test, DecodesStrictlyLenientlyAndRepairs) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    const auto strict = DecodeUtf8(c.text);
    EXPECT_EQ(strict.has_value(), c.well_formed);
    if (strict) {
      // For well-formed text both decoders must agree, so the table needs only one decoded column.
      EXPECT_EQ(*strict, c.lenient);
    }
    EXPECT_EQ(DecodeUtf8Lenient(c.text), c.lenient);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.repaired);
    // What the lenient decoder reads encodes back to the repaired text.
    std::string encoded;
    for (char32_t cp : c.lenient) AppendUtf8(encoded, cp);
    EXPECT_EQ(encoded, c.repaired);
  }
}

TEST(Utf8Test, DecodesOneCharacterAtAPlace) {
  // The letter is at offset 0, the three-byte euro sign at 1 to 3 and a stray continuation byte at
  // 4. Offset 2 therefore falls inside a character.
  const std::string text = "a\xE2\x82\xAC\x80";
  EXPECT_EQ(DecodeUtf8At(text, 0)->length, 1u);
  EXPECT_EQ(DecodeUtf8At(text, 1)->code_point, U'\u20AC');
  EXPECT_EQ(DecodeUtf8At(text, 1)->length, 3u);
  EXPECT_FALSE(DecodeUtf8At(text, 2)) << "a continuation byte starts no character";
  EXPECT_FALSE(DecodeUtf8At(text, 4));
}

TEST(Utf8Test, HugeTextIsDecodedInOnePass) {
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(DecodeUtf8(huge)->size(), 1u << 20);
  // Each C3 wants a continuation byte and none follows, so every byte is replaced by the three
  // bytes of U+FFFD and 1 MiB grows to 3 MiB.
  std::string bad(1 << 20, '\xC3');
  EXPECT_FALSE(DecodeUtf8(bad));
  EXPECT_EQ(ReplaceInvalidUtf8(bad).size(), 3u << 20);
}

TEST(Utf8Test, EncodesWideText) {
  struct Case {
    std::wstring wide;
    std::optional<std::string> utf8;
  };
  // The last three values are no Unicode scalar values, so they are made by casts instead of
  // literals; one of them makes the whole result nullopt.
  const Case cases[] = {
      {L"", ""},
      {L"SN-01", "SN-01"},
      {L"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), std::nullopt},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), std::nullopt},
      {std::wstring(1, static_cast<wchar_t>(-1)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.wide.c_str()), c.utf8);
  // A null pointer gives no value, unlike the empty string, which gives an empty text.
  EXPECT_EQ(WideToUtf8(nullptr), std::nullopt);
  const wchar_t stops_at_nul[] = {L'a', L'\0', L'b', L'\0'};
  EXPECT_EQ(WideToUtf8(stops_at_nul), "a");
}

TEST(Utf8Test, AppendWritesNonScalarValuesAsReplacement) {
  std::string out;
  // These values sit at the edges of the encoded lengths: 7F takes one byte, 80 and 7FF two, 800
  // and FFFF three, 10000 four. They go into one string, 15 bytes in all, so appending is checked
  // too.
  for (char32_t c : {U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000'}) AppendUtf8(out, c);
  EXPECT_EQ(out, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
  out.clear();
  // The last surrogate and the first value past U+10FFFF each come out as EF BF BD.
  AppendUtf8(out, 0xDFFF);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qyx
