/*
 * Runs one table through XmlEscape and XmlReplyEscape, which agree on the ampersand and angle
 * brackets. For quotes the first writes named entities and the second numeric references; tab,
 * newline and carriage return are escaped only by the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "qyx/xml_escape.h"

namespace qyx::utils {
namespace {

// Each byte either form touches, and what each form writes for it.
TEST(XmlEscapeTest, EachFormWritesItsFixedSet) {
  struct Case {
    std::string text;
    std::string device_event;
    std::string reply;
  };
  // An ampersand that already begins an entity is escaped again, so escaping twice changes the
  // text twice.
  const Case cases[] = {
      {"", "", ""},
      {"SN-0123 plain", "SN-0123 plain", "SN-0123 plain"},
      {"&", "&amp;", "&amp;"},
      {"<", "&lt;", "&lt;"},
      {">", "&gt;", "&gt;"},
      {"\"", "&quot;", "&#34;"},
      {"'", "&apos;", "&#39;"},
      {"\t", "\t", "&#x9;"},
      {"\n", "\n", "&#xA;"},
      {"\r", "\r", "&#xD;"},
      {"a&b<c>d\"e'f\tg\nh\ri", "a&amp;b&lt;c&gt;d&quot;e&apos;f\tg\nh\ri",
       "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {std::string("\0\x01\xC3\xA9", 4), std::string("\0\x01\xC3\xA9", 4), std::string("\0\x01\xC3\xA9", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlEscape(c.text), c.device_event) << c.text;
    EXPECT_EQ(XmlReplyEscape(c.text), c.reply) << c.text;
  }
}

}  // namespace
}  // namespace qyx::utils
