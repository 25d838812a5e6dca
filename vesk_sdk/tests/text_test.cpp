// Numbered-element rewrite, hex text of bytes, reply XML escapes, and the send failure rule.
#include <gtest/gtest.h>

#include <string>

#include "utils/command_sender.h"
#include "utils/text.h"
#include "utils/xml_writer.h"

namespace vesk {
namespace {

// Digits must follow the underscore directly, so color_count_a and dpi_number stay as they are,
// and names other than the requested tag are left alone. Start and end tags are judged apart:
// separate_count_3 gets its index in the start tag, while its end tag, with a blank before the
// closing bracket, keeps the number.
TEST(XmlNormalizationTest, RewritesNumberedTags) {
  struct Case {
    std::string text, tag, want;
  } cases[] = {
      {"<color_count_10><color_r>1</color_r></color_count_10>", "color_count",
       "<color_count index=\"10\"><color_r>1</color_r></color_count>"},
      {"<button_count_2 key=\"5\"></button_count_2>", "button_count",
       "<button_count index=\"2\" key=\"5\"></button_count>"},
      {"<color_count><x/></color_count>", "color_count", "<color_count><x/></color_count>"},
      {"<color_count_><color_count_a>", "color_count", "<color_count_><color_count_a>"},
      {"<color_count_1/>", "color_count", "<color_count index=\"1\"/>"},
      {"<separate_count_3>a</separate_count_3 >", "separate_count",
       "<separate_count index=\"3\">a</separate_count_3 >"},
      {"<color_count_1></color_count_1><separate_count_1></separate_count_1>", "color_count",
       "<color_count index=\"1\"></color_count><separate_count_1></separate_count_1>"},
      {"<dpi_1>800</dpi_1><dpi_number>2</dpi_number>", "dpi",
       "<dpi index=\"1\">800</dpi><dpi_number>2</dpi_number>"},
      {"", "dpi", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::xmlNormalization(c.text, c.tag), c.want) << c.text;
  }
}

TEST(BytesToStringTest, LowerCaseHexPairs) {
  EXPECT_EQ(utils::bytesToString({0x51, 0x2C, 0x00, 0x00}), "51 2c 00 00");
  EXPECT_EQ(utils::bytesToString({0xFF}), "ff");
  EXPECT_EQ(utils::bytesToString({}), "");
}

TEST(XmlWriterTest, EscapesTheFixedSet) {
  // Quotes, tab, line feed and carriage return become numeric references, whereas the ampersand
  // and angle brackets get named ones.
  EXPECT_EQ(xml::Escape("a&b<c>d\"e'f\tg\nh\ri"),
            "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  xml::Writer w;
  w.Start("root");
  w.Start("device_type", {{"key", "2"}});
  w.Start("device", {{"key", "a\"b"}});
  w.Field("sn", "");
  w.Field("name", "x<y");
  w.Field("count", int64_t{-3});
  w.FieldU8("level", 255);
  w.End();
  w.End();
  std::string out;
  // Two of the three started elements are closed by now, so Finish refuses while root is still
  // open; the next End completes the document.
  EXPECT_FALSE(w.Finish(&out));
  w.End();
  ASSERT_TRUE(w.Finish(&out));
  EXPECT_EQ(out,
            "<root><device_type key=\"2\"><device key=\"a&#34;b\"><sn></sn><name>x&lt;y</name>"
            "<count>-3</count><level>255</level></device></device_type></root>");
}

// The 63-byte case does not start with FF AA, so it fails for its length alone. FF AB and AA FF
// show that both bytes must match, in that order, before a full report is refused.
TEST(FailureRuleTest, OnlyAFullReportThatIsNotFFAAPasses) {
  using utils::Bytes;
  auto report = [](std::initializer_list<uint8_t> head) { return utils::MakeReport(head); };
  struct Case {
    const char* name;
    std::optional<Bytes> reply;
    bool passes;
  } cases[] = {
      {"nothing", std::nullopt, false},
      {"empty", Bytes{}, false},
      {"one byte FF", Bytes{0xFF}, false},
      {"two bytes", Bytes{0x51, 0x31}, false},
      {"63 bytes", Bytes(63, 0x51), false},
      {"FF AA", report({0xFF, 0xAA}), false},
      {"FF AB", report({0xFF, 0xAB}), true},
      {"AA FF", report({0xAA, 0xFF}), true},
      {"echo", report({0x51, 0x31}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::PassesFailureRule(c.reply), c.passes) << c.name;
}

// Only the low byte of the value reaches index 4: 0x1203 leaves 03, and -1 leaves FF.
TEST(ReportTest, OneValueFormAndLowByte) {
  auto r = utils::OneValueReport(0x51, 0x31, 0x1203);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(utils::bytesToString({r.begin(), r.begin() + 6}), "51 31 00 00 03 00");
  EXPECT_EQ(utils::OneValueReport(0x51, 0x31, -1)[4], 0xFF);
}

}  // namespace
}  // namespace vesk
