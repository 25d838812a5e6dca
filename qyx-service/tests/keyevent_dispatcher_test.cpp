/*
 * Feeds raw keyboard and mouse reports to DecideKeyEvent and checks the Decision that comes back:
 * event texts, a bound action or the show-desktop flag. Report builds the input, Kb and Ms wrap
 * the expected inner XML, and Run passes the report on with the fixture's store. The decision
 * depends on that store as well as on the bytes, because lever position, current profile, bindings
 * and held mouse keys are kept there per serial number. Tests that expect an action therefore load
 * a profile and bind a key first, and the order of Run calls within a test matters.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyevent_fakes.h"
#include "qyx-service/internal/pkg/keyevent/device_events.h"
#include "qyx-service/internal/pkg/keyevent/dispatcher.h"

namespace qyx::keyevent {
namespace {

constexpr uint16_t kKQ20 = 6787;  // keyboard, custom lever position 7
constexpr uint16_t kKR40 = 6916;  // keyboard, custom lever position 3
constexpr uint16_t kMouse = 6802;

// The defaults describe a device connected without a receiver; the receiver cases pass both a
// receiver serial and true.
records::KeyEventData Report(uint16_t pid, std::string sn, std::vector<uint8_t> data, std::string dongle = "",
                             bool vorn = false) {
  records::KeyEventData d;
  d.ProductID = pid;
  d.SerialNumber = std::move(sn);
  d.Data = std::move(data);
  d.DongleSN = std::move(dongle);
  d.IsVornDongle = vorn;
  return d;
}

// Expected texts are compared as whole strings, so element order and spacing count. The default
// pid stands for kKQ20 and has to match the product of the report.
std::string Kb(const std::string& inner, const char* pid = "6787") {
  return std::string("<root><device_type key=\"2\"><device key=\"") + pid + "\">" + inner +
         "</device></device_type></root>";
}
std::string Ms(const std::string& inner) {
  return "<root><device_type key=\"1\"><device key=\"6802\">" + inner + "</device></device_type></root>";
}

// gtest builds a new fixture for each TEST_F, so bindings, levers and held keys do not carry over
// from one test to the next.
class DispatcherTest : public ::testing::Test, protected testsupport::StoreFixture {
 protected:
  Decision Run(const records::KeyEventData& d) { return DecideKeyEvent(d, store); }
  // The text serves as a label: a test reads it back through Fields() to tell which binding the
  // dispatcher chose.
  ActionFields Named(const char* text) {
    ActionFields f;
    f.Type = kPasteTextEvent;
    f.Text = text;
    return f;
  }
};

// An empty events list means that the report must produce no event.
struct EventCase {
  const char* name;
  records::KeyEventData report;
  std::vector<std::string> events;
};

// Keyboard payload starts at data[1]. A hot key is looked up by the index and value of the first
// non-zero byte: 70 00 01 00 04 goes by the 01 at byte 1 and ignores the 04. For 91, 92 and 93 the
// value is data[3], so 0x50 gives brightness 80. For 94 and 96, data[3] is split into nibbles and
// data[4] is the parameter: A3 07 becomes function 10, subfunction 3, parameter 7. A report that
// ends before a byte it needs gives no event.
TEST_F(DispatcherTest, ReportsBecomeTheirEventTexts) {
  // Mouse reports of kind 12 08 have a sub-kind in data[2] and payload from data[4]. Channel 02 is
  // sent as 3, and the DPI values are little-endian: 20 03 is 0x0320 = 800, 40 06 is 0x0640 =
  // 1600. The DPI step is also raised by one, in eight bits, so FF wraps to 0, while the index of
  // 008 and 009 goes out unchanged. Serials are escaped because markup characters in them would
  // otherwise break the XML.
  const EventCase cases[] = {
      {"hot key 70 00 00 04", Report(kKQ20, "SN1", {0x70, 0x00, 0x00, 0x04}),
       {Kb("<sn>SN1</sn><cmd>1</cmd><col>20</col><row>2</row><state>1</state>")}},
      {"hot key takes the first non-zero byte", Report(kKQ20, "SN1", {0x70, 0x00, 0x01, 0x00, 0x04}),
       {Kb("<sn>SN1</sn><cmd>1</cmd><col>23</col><row>0</row><state>1</state>")}},
      {"hot key of no table", Report(kKQ20, "SN1", {0x70, 0x00, 0x00, 0x03}), {}},
      {"hot key with nothing pressed", Report(kKQ20, "SN1", {0x70, 0x00}), {}},
      {"alive 81 05 whatever follows", Report(kKQ20, "SN1", {0x81, 0x05, 0x09, 0x00}),
       {Kb("<sn>SN1</sn><cmd>002</cmd><keyboardisalive>1</keyboardisalive>")}},
      {"alive 81 03 sends byte 3", Report(kKQ20, "SN1", {0x81, 0x03, 0x00, 0x07}),
       {Kb("<sn>SN1</sn><cmd>002</cmd><keyboardisalive>7</keyboardisalive>")}},
      {"alive 81 03 too short", Report(kKQ20, "SN1", {0x81, 0x03, 0x00}), {}},
      {"alive 81 04 ignored", Report(kKQ20, "SN1", {0x81, 0x04, 0x00, 0x01}), {}},
      {"alive through the receiver", Report(kKQ20, "SN1", {0x81, 0x05}, "DG1", true),
       {Kb("<sn>SN1</sn><unify_dongle_sn>DG1</unify_dongle_sn><cmd>002</cmd><keyboardisalive>1</keyboardisalive>")}},
      {"alive with empty serial", Report(kKQ20, "", {0x81, 0x05}),
       {Kb("<cmd>002</cmd><keyboardisalive>1</keyboardisalive>")}},
      {"lever has no serial", Report(kKQ20, "SN1", {0x91, 0x00, 0x00, 0x03}),
       {Kb("<cmd>100</cmd><lever_index>3</lever_index>")}},
      {"brightness has no serial", Report(kKQ20, "SN1", {0x92, 0x00, 0x00, 0x50}),
       {Kb("<cmd>101</cmd><brightness>80</brightness>")}},
      {"horizontal swipe", Report(kKQ20, "SN1", {0x93, 0x00, 0x00, 0x02}),
       {Kb("<sn>SN1</sn><cmd>103</cmd><amoled_index>2</amoled_index>")}},
      {"swipe 94", Report(kKQ20, "SN1", {0x94, 0x00, 0x00, 0xA3, 0x07}),
       {Kb("<sn>SN1</sn><cmd>104</cmd><amoled_function>10</amoled_function><subfunction>3</subfunction>"
           "<parameter>7</parameter>")}},
      {"double tap 96", Report(kKQ20, "SN1", {0x96, 0x00, 0x00, 0x10, 0x00}),
       {Kb("<sn>SN1</sn><cmd>106</cmd><amoled_function>1</amoled_function><subfunction>0</subfunction>"
           "<parameter>0</parameter>")}},
      {"swipe 95 too short", Report(kKQ20, "SN1", {0x95, 0x00, 0x00, 0xA3}), {}},
      {"lever too short", Report(kKQ20, "SN1", {0x91, 0x00, 0x00}), {}},
      {"unknown keyboard report", Report(kKQ20, "SN1", {0x55, 0x01, 0x02, 0x03, 0x04}), {}},
      {"empty keyboard report", Report(kKQ20, "SN1", {}), {}},
      {"mouse channel and dpi", Report(kMouse, "M1", {0x12, 0x08, 0x05, 0x00, 0x02, 0x20, 0x03, 0x40, 0x06}),
       {Ms("<sn>M1</sn><cmd>007</cmd><channel>3</channel><dpi_x>800</dpi_x><dpi_y>1600</dpi_y>")}},
      {"mouse channel and dpi too short", Report(kMouse, "M1", {0x12, 0x08, 0x05, 0x00, 0x02, 0x20, 0x03, 0x40}),
       {}},
      {"mouse dpi step wraps", Report(kMouse, "M1", {0x12, 0x08, 0x00, 0x00, 0xFF}),
       {Ms("<sn>M1</sn><cmd>004</cmd><dpi_index>0</dpi_index>")}},
      {"mouse dpi step without payload", Report(kMouse, "M1", {0x12, 0x08, 0x00, 0x00}), {}},
      {"mouse alive through a receiver", Report(kMouse, "M1", {0x12, 0x08, 0x02, 0x00, 0x01}, "G1", true),
       {Ms("<sn>M1</sn><cmd>002</cmd><dg_sn>G1</dg_sn><mouseisalive>1</mouseisalive><charging>0</charging>")}},
      {"mouse alive", Report(kMouse, "M1", {0x12, 0x08, 0x02, 0x00, 0x00}),
       {Ms("<sn>M1</sn><cmd>002</cmd><mouseisalive>0</mouseisalive><charging>0</charging>")}},
      {"mouse 008", Report(kMouse, "M1", {0x12, 0x08, 0x06, 0x00, 0x04}),
       {Ms("<sn>M1</sn><cmd>008</cmd><index>4</index>")}},
      {"mouse 009", Report(kMouse, "M1", {0x12, 0x08, 0x07, 0x00, 0x02}),
       {Ms("<sn>M1</sn><cmd>009</cmd><index>2</index>")}},
      {"mouse 010 without payload", Report(kMouse, "M1", {0x12, 0x08, 0x08, 0x00}), {Ms("<sn>M1</sn><cmd>010</cmd>")}},
      {"mouse other sub-kind", Report(kMouse, "M1", {0x12, 0x08, 0x09, 0x00, 0x01}), {}},
      {"mouse report not 12", Report(kMouse, "M1", {0x13, 0x08, 0x08, 0x00}), {}},
      {"mouse report too short", Report(kMouse, "M1", {0x12, 0x08, 0x08}), {}},
      {"unknown product", Report(1234, "X", {0x70, 0x00, 0x00, 0x04}), {}},
      {"serials are escaped", Report(kKQ20, "A<b>&\"'", {0x93, 0x00, 0x00, 0x01}),
       {Kb("<sn>A&lt;b&gt;&amp;&quot;&apos;</sn><cmd>103</cmd><amoled_index>1</amoled_index>")}},
      {"receiver serials are escaped", Report(kKQ20, "", {0x81, 0x05}, "</unify_dongle_sn><x>", true),
       {Kb("<unify_dongle_sn>&lt;/unify_dongle_sn&gt;&lt;x&gt;</unify_dongle_sn><cmd>002</cmd>"
           "<keyboardisalive>1</keyboardisalive>")}},
  };
  for (const auto& c : cases) {
    // The cases share one store with no profile loaded, so these event texts do not depend on
    // profile data.
    Decision d = Run(c.report);
    EXPECT_EQ(d.events, c.events) << c.name;
    // Reports that yield events here must leave the other two outcomes unset.
    EXPECT_EQ(d.action, nullptr) << c.name;
    EXPECT_FALSE(d.showDesktop) << c.name;
  }
}

// A binding is made by key code but looked up by report code, whose high byte is the payload byte
// index and whose low byte is that byte's value. In 71 00 00 04 the index is 2 and the value 0x04,
// so the code is 0x0204.
TEST_F(DispatcherTest, KeyReportRunsTheActionBoundUnderItsReportCode) {
  store.LoadProfileData("SN1");
  // Key 0x0002 reports as byte 2 = 0x04 (report code 0x0204).
  store.HandleKeyEventBinding("SN1", 0x0002, Make(Named("esc-2")));
  Decision d = Run(Report(kKQ20, "SN1", {0x71, 0x00, 0x00, 0x04}));
  ASSERT_NE(d.action, nullptr);
  EXPECT_EQ(d.action->Fields().Text, "esc-2");
  EXPECT_TRUE(d.events.empty());
  // Two keys at once run nothing; an unbound key runs nothing; another serial has no profiles.
  EXPECT_EQ(Run(Report(kKQ20, "SN1", {0x71, 0x00, 0x01, 0x04})).action, nullptr);
  // Byte 2 = 0x08 gives code 0x0208, which has no binding.
  EXPECT_EQ(Run(Report(kKQ20, "SN1", {0x71, 0x00, 0x00, 0x08})).action, nullptr);
  EXPECT_EQ(Run(Report(kKQ20, "OTHER", {0x71, 0x00, 0x00, 0x04})).action, nullptr);
}

// The pair is recognised by model, without a profile loaded for SN1. The KQ20 and product 6975 use
// Fn with F12, while the KR40 uses Fn with U and must not react to F12.
TEST_F(DispatcherTest, FnAndF12ShowTheDesktopOnKQ20AndKQ30Only) {
  // Fn is byte 1 bit 0 (0x0101), F12 is byte 13 = 0x10 (0x0D10), U is byte 8 = 0x02 (0x0802).
  std::vector<uint8_t> fn_f12(15, 0), fn_u(15, 0);
  // The report kind takes index 0, so payload byte n is at index n + 1. Byte 13 is therefore index
  // 14, and the vector needs 15 entries.
  fn_f12[0] = 0x71, fn_f12[2] = 0x01, fn_f12[14] = 0x10;
  fn_u[0] = 0x71, fn_u[2] = 0x01, fn_u[9] = 0x02;
  EXPECT_TRUE(Run(Report(kKQ20, "SN1", fn_f12)).showDesktop);
  EXPECT_TRUE(Run(Report(6975, "SN1", fn_f12)).showDesktop);
  EXPECT_FALSE(Run(Report(kKR40, "SN1", fn_f12)).showDesktop);
  EXPECT_TRUE(Run(Report(kKR40, "SN1", fn_u)).showDesktop);
  EXPECT_FALSE(Run(Report(kKQ20, "SN1", fn_u)).showDesktop);
  fn_f12[0] = 0x61;  // the same pair in an Fn report
  EXPECT_TRUE(Run(Report(kKQ20, "SN1", fn_f12)).showDesktop);
}

// The same 72 01 report gives nothing or the bound action, depending on the lever position held in
// the store. Key 0x0018 goes to the special table under code 0x0001, which is byte 0 with value
// 0x01.
TEST_F(DispatcherTest, SpecialKeysOnlyInCustomLeverMode) {
  store.LoadProfileData("SN1");
  store.HandleKeyEventBinding("SN1", 0x0018, Make(Named("special")));  // report code 0x0001
  const auto report = Report(kKQ20, "SN1", {0x72, 0x01});
  // After loading, the lever is 0, which is not the KQ20's custom position.
  EXPECT_EQ(Run(report).action, nullptr);
  // Run for its side effect: deciding a lever report also stores data[3] as the current lever of
  // the serial, and the lookups below read it.
  Run(Report(kKQ20, "SN1", {0x91, 0x00, 0x00, 0x07}));  // lever to the custom position
  EXPECT_EQ(store.getCurrentLever("SN1"), 7);
  ASSERT_NE(Run(report).action, nullptr);
  EXPECT_EQ(Run(report).action->Fields().Text, "special");
  // The KR40's custom position is 3.
  store.LoadProfileData("KR");
  store.HandleKeyEventBinding("KR", 0x0018, Make(Named("kr")));
  // Position 3 is custom on the KR40 but not on the KQ20, so the decision needs the product id as
  // well as the stored lever.
  Run(Report(kKR40, "KR", {0x91, 0x00, 0x00, 0x03}));
  ASSERT_NE(Run(Report(kKR40, "KR", {0x72, 0x01})).action, nullptr);
}

// Adding 0x32 to a key code names its Fn layer, so 0x0001 becomes 0x0033. The Fn key itself sets
// bit 0x01 of byte 1 in the report, and the lookup has to allow for that.
TEST_F(DispatcherTest, FnReportsLookUpTheFnTable) {
  store.LoadProfileData("SN1");
  store.HandleKeyEventBinding("SN1", 0x0001 + 0x32, Make(Named("fn-f1")));  // Fn report code 0x0103
  store.HandleKeyEventBinding("SN1", 0x0005 + 0x32, Make(Named("fn-f5")));  // Fn report code 0x0520
  // F1 shares byte 1 with Fn: 0x01 | 0x02 = 0x03. With a single non-zero byte the code keeps both
  // bits and is 0x0103.
  auto one = Run(Report(kKQ20, "SN1", {0x61, 0x00, 0x03}));
  ASSERT_NE(one.action, nullptr);
  EXPECT_EQ(one.action->Fields().Text, "fn-f1");
  // F5 is in another byte, so byte 1 holds just the 0x01 of Fn and the code comes from the second
  // non-zero byte: byte 5 with 0x20 gives 0x0520.
  auto two = Run(Report(kKQ20, "SN1", {0x61, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20}));
  ASSERT_NE(two.action, nullptr);
  EXPECT_EQ(two.action->Fields().Text, "fn-f5");
  // One byte that is not byte 1, or three bytes: nothing.
  EXPECT_EQ(Run(Report(kKQ20, "SN1", {0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20})).action, nullptr);
  // Bytes 0, 1 and 5 are set here, so it is not clear which one names the key.
  EXPECT_EQ(Run(Report(kKQ20, "SN1", {0x61, 0x01, 0x01, 0x00, 0x00, 0x00, 0x20})).action, nullptr);
}

// A mouse key report lists the keys held now, not the changes. Events come from comparing it with
// the held list that the store keeps per serial. In a key code the low byte is the column and the
// high byte the row, so 0x0610 gives column 16, row 6.
TEST_F(DispatcherTest, MouseKeyPressesAndReleasesInOrder) {
  // Byte 0 bit 0 = 0x0010, byte 0 bit 1 = 0x0110, byte 1 bit 0 = 0x0610 (not bit 8 of byte 0).
  auto key = [](int col, int row, int state) {
    return Ms("<sn>M1</sn><cmd>001</cmd><col>" + std::to_string(col) + "</col><row>" + std::to_string(row) +
              "</row><state>" + std::to_string(state) + "</state>");
  };
  EXPECT_EQ(Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x03})).events,
            (std::vector<std::string>{key(16, 0, 1), key(16, 1, 1)}));
  // 0x0610 is new and 0x0010 is gone, while 0x0110 stays held and yields nothing. The press is
  // listed before the release.
  EXPECT_EQ(Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x02, 0x01})).events,
            (std::vector<std::string>{key(16, 6, 1), key(16, 0, 0)}));
  // The same keys held again are no change, so a repeated report sends no second press.
  EXPECT_EQ(Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x02, 0x01})).events, std::vector<std::string>{});
  // Both remaining keys are let go at once, which gives two releases, row 1 before row 6.
  EXPECT_EQ(Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x00, 0x00})).events,
            (std::vector<std::string>{key(16, 1, 0), key(16, 6, 0)}));
  // Another mouse has its own list; bits of no key are skipped.
  EXPECT_EQ(Run(Report(kMouse, "M2", {0x12, 0x01, 0x00, 0x00, 0x00, 0x80})).events, std::vector<std::string>{});
}

// The press event and the bound action are part of one decision; having a binding does not
// suppress the event.
TEST_F(DispatcherTest, MouseKeyRunsItsBindingAfterItsEvent) {
  store.LoadProfileData("M1");
  ActionFields f;
  f.Type = kShowDesktopEvent;
  store.HandleMouseKeyEventBinding("M1", 0x0010, Make(f));  // report code 0x0001
  Decision d = Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x01}));
  EXPECT_EQ(d.events.size(), 1u);
  ASSERT_NE(d.action, nullptr);
  EXPECT_EQ(d.action->Fields().Type, kShowDesktopEvent);
}

// The report counts profiles from 0 and the store from 1, so 02 selects profile 3. Loading makes
// profile 6 current, so the 3 shows that the report was applied. The change sends no event.
TEST_F(DispatcherTest, MouseProfileReportSetsTheCurrentProfile) {
  store.LoadProfileData("M1");
  EXPECT_TRUE(Run(Report(kMouse, "M1", {0x12, 0x08, 0x01, 0x00, 0x02})).events.empty());
  EXPECT_EQ(store.Snapshot("M1")->CurrentProfile, 3);
}

// If the held list outlived the unload, the all-zero report would be read as the release of 0x0010
// and send a stale event.
TEST_F(DispatcherTest, UnloadForgetsPressedMouseKeys) {
  store.LoadProfileData("M1");
  Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x01}));
  store.UnLoadProfileData("M1");
  // Held before the unload, but no release is owed afterwards.
  EXPECT_TRUE(Run(Report(kMouse, "M1", {0x12, 0x01, 0x00, 0x00, 0x00})).events.empty());
}

TEST_F(DispatcherTest, HostileReportsDecideNothingOrSomethingBounded) {
  std::vector<uint8_t> huge(4096, 0xFF);
  // Just the kind byte is replaced. As a key report, the rest is thousands of non-zero bytes where
  // a binding needs one.
  huge[0] = 0x71;
  EXPECT_EQ(Run(Report(kKQ20, "SN1", huge)).action, nullptr);
  huge[0] = 0x12;
  huge[1] = 0x01;
  // Only payload bytes with a key produce events: bytes 0 and 1 of the mouse table.
  EXPECT_EQ(Run(Report(kMouse, "M1", huge)).events.size(), 15u);
}

}  // namespace
}  // namespace qyx::keyevent
