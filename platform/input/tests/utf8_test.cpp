/*
 * Covers decoding, empty input, refusal and a one-megabyte text.
 */
#include <gtest/gtest.h>

#include "platform/input/utf8.h"

namespace platform::input {
namespace {

TEST(Utf8Test, DecodesAndRefusesMalformedText) {
  EXPECT_EQ(DecodeUtf8("a\xC3\xA9\xF0\x9F\x98\x80"), std::u32string(U"a\u00E9\U0001F600"));
  EXPECT_EQ(DecodeUtf8(""), std::u32string());
  // Cut-off sequences, overlong forms, a surrogate, a value above U+10FFFF, an invalid lead byte
  // and a stray continuation byte.
  for (const char* bad : {"\xC3", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xFF", "a\x80"}) {
    EXPECT_FALSE(DecodeUtf8(bad)) << bad;
  }
  EXPECT_EQ(DecodeUtf8(std::string(1 << 20, 'x'))->size(), 1u << 20);
}

}  // namespace
}  // namespace platform::input
