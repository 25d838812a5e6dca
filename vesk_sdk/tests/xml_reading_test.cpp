// Reading rules of the command XML: syntax, numbers, flags, repeated elements, raw content.
#include <gtest/gtest.h>

#include <string>

#include "keyboard/command.h"
#include "utils/xml_binding.h"
#include "utils/xml_reader.h"

namespace vesk {
namespace {

// Wraps the given text in the fixed elements around a device. It is pasted in unescaped, so a test
// can pass markup, entities or broken XML and the reader sees exactly that.
std::string Envelope(const std::string& device_inner) {
  return "<root><device_type key=\"2\"><device key=\"6787\">" + device_inner +
         "</device></device_type></root>";
}

std::string WithFunction(const std::string& params) {
  return Envelope("<sn>SN</sn><function key=\"10\">" + params + "</function>");
}

// Empty text reads as 0, yet blanks alone are an error, as is a lone sign. The two values just
// outside the int64_t range must be refused, not wrapped.
TEST(ParseIntTest, FollowsTheIntegerRule) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"", true, 0},
      {" 16 ", true, 16},
      {"\n\t-7\r\n", true, -7},
      {"+5", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"x", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"1 2", false, 0},
      {"-", false, 0},
      {"   ", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 42;
    auto st = xml::ParseInt(c.text, &v);
    EXPECT_EQ(st.ok(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "'" << c.text << "'";
    }
  }
}

TEST(ParseFlagTest, AcceptsOnlyTheUsualSpellings) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  } cases[] = {
      {"", true, false},   {"1", true, true},     {"t", true, true},     {"T", true, true},
      {"TRUE", true, true}, {"true", true, true}, {"True", true, true},  {" true ", true, true},
      {"0", true, false},  {"f", true, false},    {"FALSE", true, false}, {"False", true, false},
      {"yes", false, false}, {"tRUE", false, false}, {"2", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a ParseFlag that returned success without
    // writing would be noticed.
    bool v = !c.value;
    auto st = xml::ParseFlag(c.text, &v);
    EXPECT_EQ(st.ok(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "'" << c.text << "'";
    }
  }
}

// The input mixes in things the reader has to pass over: loose text, a comment, a processing
// instruction, and junk after the root's end tag. The sn nested in the unknown extra element must
// not replace the one directly under device.
TEST(ParseCommandTest, ReadsTheEnvelope) {
  auto req = keyboard::parseCommand(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><root>ignored<device_type key=\"2\">"
      "<device key=\"6787\"><sn>AB&lt;&#65;&#x42;&amp;</sn><extra><sn>no</sn></extra>"
      "<function key=\"104\"><brightness> 16 </brightness><data_number></data_number>"
      "<font_name> a b </font_name><?pi x?></function></device></device_type></root>trailing <junk");
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(req->xml_name, "root");
  EXPECT_EQ(req->device_type.key, "2");
  const auto& d = req->device_type.device;
  EXPECT_EQ(d.key, "6787");
  EXPECT_EQ(d.sn, "AB<AB&");
  EXPECT_EQ(d.function.key, "104");
  // Numbers are trimmed and an empty one reads as 0, whereas font_name, a text field, keeps its
  // blanks.
  EXPECT_EQ(d.function.brightness, 16);
  EXPECT_EQ(d.function.data_number, 0);
  EXPECT_EQ(d.function.font_name, " a b ");
}

// A repeated single field takes its last value, so mode 1 then 2 gives 2, while each hwinfo adds a
// list entry with its own fields.
TEST(ParseCommandTest, LastOccurrenceWinsAndListsAppend) {
  auto req = keyboard::parseCommand(WithFunction(
      "<mode>1</mode><mode>2</mode><hwinfo key=\"3\"><cpu_usage_index>0</cpu_usage_index></hwinfo>"
      "<hwinfo key=\"4\"><time_format>1</time_format></hwinfo>") +
                                    "");
  ASSERT_TRUE(req.ok()) << req.error();
  const auto& f = req->device_type.device.function;
  EXPECT_EQ(f.mode, 2);
  ASSERT_EQ(f.hwinfo.size(), 2u);
  EXPECT_EQ(f.hwinfo[0].key, 3);
  EXPECT_EQ(f.hwinfo[0].cpu_usage_index, std::optional<int64_t>(0));
  EXPECT_FALSE(f.hwinfo[0].gpu_usage_index.has_value());
  EXPECT_EQ(f.hwinfo[1].time_format, 1);

  auto two_sn = keyboard::parseCommand(Envelope("<sn>A</sn><sn>B</sn>"));
  ASSERT_TRUE(two_sn.ok());
  EXPECT_EQ(two_sn->device_type.device.sn, "B");
}

// Optional fields let a handler tell a setting sent as 0 from one that was not sent, which a plain
// integer defaulting to 0 could not.
TEST(ParseCommandTest, OptionalNumbersKnowPresentZeroFromAbsent) {
  auto req = keyboard::parseCommand(WithFunction("<idle_mode>0</idle_mode>"));
  ASSERT_TRUE(req.ok());
  const auto& f = req->device_type.device.function;
  EXPECT_EQ(f.idle_mode, std::optional<int64_t>(0));
  EXPECT_FALSE(f.power_saving.has_value());
  EXPECT_FALSE(f.low_power_mode.has_value());
}

// The raw member holds the source text between the function tags, undecoded: the entity, the
// single quotes, the comment, the CDATA section and the leading line break survive byte for byte.
TEST(ParseCommandTest, KeepsRawContentExactly) {
  const std::string raw =
      "\n <button_count_1 key='5'><target_key_1>a&amp;b</target_key_1></button_count_1>"
      "<!-- note --><![CDATA[<x>]]>";
  auto req = keyboard::parseCommand(WithFunction(raw));
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(req->device_type.device.function.raw, raw);
}

// Not every case is broken XML: command and Root are refused for the root's name, which is
// case-sensitive, and the last four for values that are no integer or flag. A declaration naming
// another encoding is refused even after a line break, after a comment or inside root.
TEST(ParseCommandTest, RejectsWhatIsNotAWellFormedCommand) {
  const std::string cases[] = {
      "",
      "plain text",
      "<command></command>",
      "<Root></Root>",
      "<root><a></b></root>",
      "<root><a>",
      "<root a=1></root>",
      "<root a=\"1\" a=\"2\"></root>",
      "<root a=\"1\"b=\"2\"></root>",
      "<root>&nbsp;</root>",
      "<root>&#0;</root>",
      "<root>&#xD800;</root>",
      "<root>\x01</root>",
      "<root>\xff\xfe</root>",
      "<root>\xc0\xaf</root>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root></root>",
      "\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root></root>",
      "<!-- c --><?xml version='1.0' encoding='latin1'?><root></root>",
      "<root><?xml version=\"1.0\" encoding=\"UTF-16\"?></root>",
      "text<root></root>",
      WithFunction("<data_number>x</data_number>"),
      WithFunction("<hw_info_switch>yes</hw_info_switch>"),
      WithFunction("<hwinfo key=\"a\"></hwinfo>"),
      WithFunction("<button_count index=\"1.0\"></button_count>"),
  };
  for (const auto& c : cases) EXPECT_FALSE(keyboard::parseCommand(c).ok()) << c;
}

// The encoding name is compared without regard to case. The xml-stylesheet instruction may name
// latin1, because its target is not xml and so it declares nothing about the document.
TEST(ParseCommandTest, AcceptsDeclarationsNamingUtf8AndOtherInstructions) {
  const std::string cases[] = {
      "<?xml version=\"1.0\"?><root/>",
      "<?xml version='1.0' encoding='utf-8'?><root/>",
      " <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>",
      "<?xml-stylesheet href=\"a.xsl\"?><root/>",
      "<root><?xml-stylesheet encoding=\"latin1\"?></root>",
  };
  for (const auto& c : cases) EXPECT_TRUE(keyboard::parseCommand(c).ok()) << c;
}

// The limit is on the value, not the digit count: a thousand zeros before 10FFFF still give its
// four UTF-8 bytes, while 110000 is one past the end of Unicode. Numbers too large for an integer
// type must be refused as well, not wrapped into range.
TEST(ParseCommandTest, ReadsCharacterReferencesOfAnyLengthWithinUnicode) {
  struct Case {
    std::string text;
    bool ok;
    std::string value;
  } cases[] = {
      {"&#x0000000000000041;", true, "A"},
      {"&#0000000000000000000065;", true, "A"},
      {"&#x" + std::string(1000, '0') + "10FFFF;", true, "\xF4\x8F\xBF\xBF"},
      {"&#1114111;", true, "\xF4\x8F\xBF\xBF"},
      {"&#x110000;", false, ""},
      {"&#1114112;", false, ""},
      {"&#x000000000000000110000;", false, ""},
      {"&#99999999999999999999999999;", false, ""},
      {"&#xFFFFFFFFFFFFFFFF41;", false, ""},
      {"&#x;", false, ""},
      {"&#;", false, ""},
      {"&#X41;", false, ""},
      {"&#x41", false, ""},
      {"&#x0000000000000041 ;", false, ""},
      {"&amp", false, ""},
      {"&ampx;", false, ""},
  };
  for (const auto& c : cases) {
    auto doc = xml::Parse("<a b=\"" + c.text + "\">" + c.text + "</a>");
    ASSERT_EQ(doc.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((*doc)->text, c.value) << c.text;
      EXPECT_EQ(*(*doc)->Attribute("b"), c.value) << c.text;
    }
  }
}

TEST(ParseCommandTest, RefusesARepeatedAttributeWhereverItStands) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += " a" + std::to_string(i) + "=\"\"";
  EXPECT_TRUE(xml::Parse("<r" + many + "/>").ok());
  EXPECT_FALSE(xml::Parse("<r" + many + " a999=\"x\"/>").ok());
  EXPECT_FALSE(xml::Parse("<r a500='x'" + many + "></r>").ok());
  auto late = xml::Parse("<r><s x='1' y='2' x='3'/></r>");
  ASSERT_FALSE(late.ok());
  // Offset 23 is just past the second x value, whose name starts at 18: the error is raised once
  // the repeated attribute has been read whole.
  EXPECT_EQ(late.error(), "XML syntax error at offset 23: duplicate attribute");
}

// Exactly kMaxDepth open elements are accepted and one more is not; the 100000 case checks that
// input far beyond the cap also ends in an error, not a crash.
TEST(ParseCommandTest, CapsNestingDepth) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(xml::Parse(nested(xml::kMaxDepth)).ok());
  EXPECT_FALSE(xml::Parse(nested(xml::kMaxDepth + 1)).ok());
  EXPECT_FALSE(xml::Parse(nested(100000)).ok());
}

}  // namespace
}  // namespace vesk
