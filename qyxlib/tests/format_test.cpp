#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "qyx/format.h"

namespace qyx {
namespace {

std::string Through(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Through(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

TEST(FormatTest, FormatsShortAndLongTexts) {
  EXPECT_EQ(Format("%s %d %#x", "pid", 6787, 0x2c), "pid 6787 0x2c");
  EXPECT_EQ(Format("%s", ""), "");
  // Around the size formatted on the stack, and far past it.
  for (size_t size : {1023u, 1024u, 1025u, 100000u}) {
    const std::string long_text(size, 'x');
    EXPECT_EQ(Format("<%s>", long_text.c_str()), "<" + long_text + ">");
    EXPECT_EQ(Through("%s|%d", long_text.c_str(), 7), long_text + "|7");
  }
}

}  // namespace
}  // namespace qyx
