#include <gtest/gtest.h>

#include <optional>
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

// Form data: a space is "+", so "+" itself and every reserved byte are escaped.
TEST(PercentEncodingTest, QueryEscapeWritesFormData) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"a+b c&d=e", "a%2Bb+c%26d%3De"},
      {"<root>é</root>", "%3Croot%3E%C3%A9%3C%2Froot%3E"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(QueryEscape(text), encoded) << text;
    EXPECT_EQ(QueryUnescape(encoded).value(), text) << encoded;
  }
}

// Each text decoded the three ways: as a query component and as a path segment (both strict,
// std::nullopt: the error "invalid URL escape" and the broken escape), and leniently.
TEST(PercentEncodingTest, DecodingAsQueryPathAndLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> query;
    std::optional<std::string> path;
    std::string lenient;
    std::string broken = {};  // the escape the strict forms name
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"/plain/path", "/plain/path", "/plain/path", "/plain/path"},
      {"hi+there%21", "hi there!", "hi+there!", "hi there!"},
      {"Hello%20World+%E2%9C%93", "Hello World \xE2\x9C\x93", "Hello World+\xE2\x9C\x93", "Hello World \xE2\x9C\x93"},
      {"%2f%2F%25", "//%", "//%", "//%"},
      {"%41%4a%4A", "AJJ", "AJJ", "AJJ"},
      {"%00%ff%2B", std::string("\0\xFF+", 3), std::string("\0\xFF+", 3), std::string("\0\xFF+", 3)},
      {"%2FApplications", "/Applications", "/Applications", "/Applications"},
      {"/Applications/Missing%20App.app", "/Applications/Missing App.app", "/Applications/Missing App.app",
       "/Applications/Missing App.app"},
      // Broken escapes: the strict forms fail, the lenient one reads what a "%x" scan reads.
      {"%", std::nullopt, std::nullopt, "%", "%"},
      {"x%", std::nullopt, std::nullopt, "x%", "%"},
      {"%4", std::nullopt, std::nullopt, "\x04", "%4"},
      {"a%4", std::nullopt, std::nullopt, "a\x04", "%4"},
      {"a%0", std::nullopt, std::nullopt, std::string("a\0", 2), "%0"},
      {"%4g/", std::nullopt, std::nullopt, "\x04/", "%4g"},
      {"a%zzb", std::nullopt, std::nullopt, "a%zzb", "%zz"},
      {"%g0", std::nullopt, std::nullopt, "%g0", "%g0"},
      {"%%41", std::nullopt, std::nullopt, "%%41", "%%4"},
      {"%-1", std::nullopt, std::nullopt, "\xFF", "%-1"},
      {"%+A", std::nullopt, std::nullopt, "\x0A", "%+A"},
      {"%+", std::nullopt, std::nullopt, "%+", "%+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto query = QueryUnescape(c.text);
    const auto path = PathUnescape(c.text);
    ASSERT_EQ(query.ok(), c.query.has_value()) << (query.ok() ? *query : query.error());
    ASSERT_EQ(path.ok(), c.path.has_value()) << (path.ok() ? *path : path.error());
    if (c.query) {
      EXPECT_EQ(*query, *c.query);
      EXPECT_EQ(*path, *c.path);
    } else {
      const std::string error = "invalid URL escape \"" + c.broken + "\"";
      EXPECT_EQ(query.error(), error);
      EXPECT_EQ(path.error(), error);
    }
    EXPECT_EQ(LenientQueryUnescape(c.text), c.lenient);
  }
}

// Huge and truncated texts: bounded answers; nothing behind the end of a view is read.
TEST(PercentEncodingTest, HostileTextsToTheDecoders) {
  EXPECT_EQ(QueryUnescape(std::string(1 << 20, '+'))->size(), 1u << 20);
  EXPECT_EQ(LenientQueryUnescape(std::string(1 << 20, '+')).size(), 1u << 20);
  EXPECT_EQ(PathUnescape(std::string(1 << 20, '+'))->size(), 1u << 20);
  EXPECT_FALSE(QueryUnescape(std::string(300000, '%') + "41").ok());
  EXPECT_EQ(LenientQueryUnescape(std::string(300000, '%') + "41").size(), 300002u);
  const std::string backing = "ab%41";
  EXPECT_EQ(LenientQueryUnescape(std::string_view(backing.data(), 3)), "ab%");
  EXPECT_EQ(LenientQueryUnescape(std::string_view(backing.data(), 4)), "ab\x04");
  EXPECT_EQ(QueryUnescape(std::string_view(backing.data(), 4)).error(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace qyx
