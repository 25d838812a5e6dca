#include <gtest/gtest.h>

#include <string>

#include "qyx/percent_encoding.h"

namespace qyx {
namespace {

// Each text as a query value (nothing kept beyond the unreserved characters) and as a URL path.
TEST(PercentEncodingTest, QueryValuesAndPathsKeepTheirSets) {
  struct Case {
    std::string text;
    std::string query_value;
    std::string path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"A+B C", "A%2BB%20C", "A+B%20C"},
      {"a&b=c#d/é", "a%26b%3Dc%23d%2F%C3%A9", "a&b=c%23d/%C3%A9"},
      {"x?y", "x%3Fy", "x%3Fy"},
      {"/Users/me/My Pics/a.png", "%2FUsers%2Fme%2FMy%20Pics%2Fa.png", "/Users/me/My%20Pics/a.png"},
      {"/a'b\"c\\d%e/é?#", "%2Fa%27b%22c%5Cd%25e%2F%C3%A9%3F%23", "/a'b%22c%5Cd%25e/%C3%A9%3F%23"},
      {"!$&'()*+,;=:@", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40", "!$&'()*+,;=:@"},
      {"%41", "%2541", "%2541"},
      {std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"[]{}<>|^`", "%5B%5D%7B%7D%3C%3E%7C%5E%60", "%5B%5D%7B%7D%3C%3E%7C%5E%60"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.text), c.query_value) << c.text;
    EXPECT_EQ(PercentEncode(c.text, kUrlPathKept), c.path) << c.text;
  }
}

}  // namespace
}  // namespace qyx
