// The mouse library's reading of the command envelope.
#include <gtest/gtest.h>

#include "mouse/command.h"

namespace vesk {
namespace {

// Parses one envelope that fills nested fields and checks where each lands. Attributes such as key
// and index are read beside child elements, and numeric text becomes integers, while keys and DPI
// values stay strings.
TEST(MouseParseCommandTest, MouseEnvelopeReadsItsOwnFields) {
  auto req = mouse::ParseCommandRequest(
      "<root><device_type><device key=\"6851\"><sn>M1</sn><function key=\"3\">"
      "<dpi index=\"2\">1600</dpi><color><dpi index=\"1\">ff0000</dpi></color>"
      "<area key=\"logo\"><effect_id>3</effect_id><color_count_1><color_g>9</color_g></color_count_1></area>"
      "<button_count key=\"1\" index=\"2\"><target_key_2>7</target_key_2></button_count>"
      "</function></device></device_type></root>");
  ASSERT_TRUE(req.ok()) << req.error();
  const auto& f = req->device_type.device.function;
  EXPECT_EQ(req->device_type.device.key, "6851");
  EXPECT_EQ(f.key, "3");
  ASSERT_EQ(f.dpi.size(), 1u);
  EXPECT_EQ(f.dpi[0].index, 2);
  EXPECT_EQ(f.dpi[0].value, "1600");
  // The same element name occurs at two levels. The entry inside color goes to color.dpi and not
  // to f.dpi, which is why both lists must hold exactly one entry.
  ASSERT_EQ(f.color.dpi.size(), 1u);
  EXPECT_EQ(f.color.dpi[0].value, "ff0000");
  EXPECT_EQ(f.area.key, "logo");
  EXPECT_EQ(f.area.effect_id, 3);
  EXPECT_EQ(f.area.color_count_1.color_g, 9);
  ASSERT_EQ(f.button_count.size(), 1u);
  EXPECT_EQ(f.button_count[0].target_key_2, 7);
}

// A misspelled top element and a non-numeric index must both fail the parse, not yield an empty or
// zeroed request.
TEST(MouseParseCommandTest, RejectsBadNumbersAndOtherTopElements) {
  EXPECT_FALSE(mouse::ParseCommandRequest("<rooot></rooot>").ok());
  EXPECT_FALSE(mouse::ParseCommandRequest(
      "<root><device_type><device key=\"1\"><function key=\"3\"><dpi index=\"x\">1</dpi>"
      "</function></device></device_type></root>").ok());
}

}  // namespace
}  // namespace vesk
