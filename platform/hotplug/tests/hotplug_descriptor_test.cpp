/*
 * Checks, table by table, how a report descriptor and a HID_ID string decide whether a hidraw node
 * is reported as an interface. Descriptors are kept as hex text and turned into bytes by Hex;
 * several serve both the ApplicationCollections and the MatchHidraw tests, so editing one can
 * change the expectations of both. ParseHidId has its own table because MatchHidraw depends on it
 * before it looks at a descriptor.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hotplug/report_descriptor.h"

namespace platform::hotplug {
namespace {

// Groups are split at white space, so a descriptor written as several literals needs the space at
// the end of each: without it "C0" and "05" would join to "C005" and be narrowed to the single
// byte 05. Empty text gives an empty vector.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// A keyboard's second interface: keyboard report, consumer control, then a vendor page.
const char* kKeyboardMultiCollection =
    "05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 C0 "
    "05 0C 09 01 A1 01 85 02 15 00 26 FF 03 19 00 2A FF 03 75 10 95 01 81 00 C0 "
    "06 00 FF 09 01 A1 01 85 03 15 00 26 FF 00 75 08 95 3F 09 01 81 02 09 01 91 02 C0";
// A boot keyboard alone.
const char* kBootKeyboard =
    "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01 "
    "95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00 C0";
// The control interface: vendor page only, unnumbered 64-byte reports.
const char* kVendorOnly =
    "06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08 95 40 09 01 81 02 09 01 91 02 C0";
// A mouse: the nested physical collection's usage (pointer) is not a top-level collection.
const char* kMouse =
    "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 "
    "95 01 75 03 81 01 05 01 09 30 09 31 15 81 25 7F 75 08 95 02 81 06 C0 C0";
// Consumer control given as a 4-byte extended usage, with no usage page item at all.
const char* kExtendedUsage = "0B 01 00 0C 00 A1 01 15 00 25 01 75 01 95 01 81 02 C0";
// Push/Pop: the page used for the second collection is the one restored by Pop.
const char* kPushPop =
    "05 0C A4 06 00 FF 09 01 A1 01 C0 B4 09 01 A1 01 C0";
// A usage page followed by a truncated usage item.
const char* kTruncated = "05 0C 09 01 A1 01 C0 05 01 09";
// The usage page given after the usage still applies to it at the collection.
const char* kPageAfterUsage = "05 01 09 01 05 0C A1 01 C0";
// A long item is skipped whole.
const char* kLongItem = "FE 02 10 AA BB 05 0C 09 01 A1 01 C0";

TEST(ApplicationCollectionsTest, ReadsTopLevelUsagesInOrder) {
  struct Case {
    const char* name;
    const char* descriptor;
    std::vector<UsagePair> want;
  };
  // In the extended usage row the bytes 01 00 0C 00 read as 0x000C0001, page 0x0C above and usage
  // 0x01 below. In push pop the page is 0x0C, is saved, becomes 0xFF00 for the first collection
  // and is 0x0C again for the second. The long item takes 3 + 2 bytes, so the walk resumes at "05
  // 0C". The truncated row ends in a usage prefix without its data byte, which stops the walk but
  // keeps the collection already found.
  const Case cases[] = {
      {"keyboard multi", kKeyboardMultiCollection, {{0x01, 0x06}, {0x0C, 0x01}, {0xFF00, 0x01}}},
      {"boot keyboard", kBootKeyboard, {{0x01, 0x06}}},
      {"vendor only", kVendorOnly, {{0xFF00, 0x01}}},
      {"mouse nested", kMouse, {{0x01, 0x02}}},
      {"extended usage", kExtendedUsage, {{0x0C, 0x01}}},
      {"push pop", kPushPop, {{0xFF00, 0x01}, {0x0C, 0x01}}},
      {"truncated", kTruncated, {{0x0C, 0x01}}},
      {"long item", kLongItem, {{0x0C, 0x01}}},
      {"page after usage", kPageAfterUsage, {{0x0C, 0x01}}},
      {"empty", "", {}},
      {"collection without usage", "05 0C A1 01 C0", {}},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(c.descriptor);
    // Whole vectors are compared, so an extra, absent or reordered collection fails too. EXPECT
    // lets the remaining rows run.
    EXPECT_EQ(ApplicationCollections(bytes), c.want) << c.name;
  }
}

TEST(ParseHidIdTest, AcceptsKernelFormOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t bus;
    uint16_t vid;
    uint16_t pid;
  };
  // Fields are parsed into 32 bits first, so 00011A83 is refused and not cut to 1A83. The plus
  // sign fails because from_chars takes none; the trailing space and ":1" fail because the last
  // field must be consumed to its end.
  const Case cases[] = {
      {"0003:00000B05:00001A83", true, 3, 0x0B05, 0x1A83},
      {"0005:00000B05:00001A87", true, 5, 0x0B05, 0x1A87},
      {"0003:0000046D:0000C52B", true, 3, 0x046D, 0xC52B},
      {"0005:00000b05:00001a92", true, 5, 0x0B05, 0x1A92},  // either case
      {"0003:00000B05:00011A83", false, 0, 0, 0},  // product beyond 16 bits
      {"0003::00001A83", false, 0, 0, 0},
      {"0003:00000B05:00001A83:1", false, 0, 0, 0},
      {"0003:+0000B05:00001A83", false, 0, 0, 0},
      {"0003:00000B05:00001A83 ", false, 0, 0, 0},
      {"0003:00010B05:00001A83", false, 0, 0, 0},  // vendor beyond 16 bits
      {"0003:00000B05", false, 0, 0, 0},
      {"0003:00000B05:", false, 0, 0, 0},
      {"0003:0000XB05:00001A83", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto id = ParseHidId(c.text);
    // A wrong row ends the test here. Past this line id and ok agree, so the continue skips just
    // the rows that expect a rejection.
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (!id) continue;
    EXPECT_EQ(id->bus, c.bus) << c.text;
    EXPECT_EQ(id->vendor_id, c.vid) << c.text;
    EXPECT_EQ(id->product_id, c.pid) << c.text;
  }
}

TEST(MatchHidrawTest, MatchesMakerConsumerInterfacesOnly) {
  struct Case {
    const char* name;
    const char* hid_id;
    const char* descriptor;
    bool match;
    int bus_type;
  };
  // The rows vary one condition at a time: the maker's id without a consumer collection fails, and
  // so does a consumer collection under another vendor. The bus is no condition, so 0019 still
  // matches and reports 0. The expected bus_type is hidapi's number, hence 2 for bus 0005.
  const Case cases[] = {
      {"keyboard usb consumer", "0003:00000B05:00001A83", kKeyboardMultiCollection, true, 1},
      {"keyboard bluetooth consumer", "0005:00000B05:00001A87", kKeyboardMultiCollection, true, 2},
      {"unknown bus", "0019:00000B05:00001A83", kExtendedUsage, true, 0},
      {"maker without consumer usage", "0003:00000B05:00001A83", kVendorOnly, false, 0},
      {"maker boot keyboard", "0003:00000B05:00001A83", kBootKeyboard, false, 0},
      {"other vendor with consumer usage", "0003:0000046D:0000C52B", kKeyboardMultiCollection, false, 0},
      {"bad HID_ID", "garbage", kKeyboardMultiCollection, false, 0},
  };
  for (const auto& c : cases) {
    HidrawProperties props;
    props.devnode = "/dev/hidraw3";
    props.hid_id = c.hid_id;
    props.hid_uniq = "R1234567ABCD";
    props.report_descriptor = Hex(c.descriptor);
    // Differs from the default of -1, so the check below would notice if the number were not
    // carried over.
    props.interface_number = 1;
    const auto iface = MatchHidraw(props);
    ASSERT_EQ(iface.has_value(), c.match) << c.name;
    if (!iface) continue;
    EXPECT_EQ(iface->path, "/dev/hidraw3") << c.name;
    EXPECT_EQ(iface->vendor_id, 0x0B05) << c.name;
    EXPECT_EQ(iface->serial_number, "R1234567ABCD") << c.name;
    EXPECT_EQ(iface->interface_number, 1) << c.name;
    EXPECT_EQ(iface->bus_type, c.bus_type) << c.name;
  }
}

TEST(MatchHidrawTest, ReportsProductAndConsumerUsage) {
  HidrawProperties props;
  props.devnode = "/dev/hidraw0";
  props.hid_id = "0003:00000B05:00001A92";
  props.report_descriptor = Hex(kKeyboardMultiCollection);
  const auto iface = MatchHidraw(props);
  ASSERT_TRUE(iface);
  // 6802 is 0x1A92, the last field of hid_id.
  EXPECT_EQ(iface->product_id, 6802);
  // The descriptor's first collection is the keyboard, 0x01/0x06; the interface reports the
  // consumer collection that made it match instead.
  EXPECT_EQ(iface->usage_page, 0x0C);
  EXPECT_EQ(iface->usage, 0x01);
  // hid_uniq and interface_number were left at their defaults: neither is needed for a match, and
  // both pass through as they are.
  EXPECT_EQ(iface->serial_number, "");
  EXPECT_EQ(iface->interface_number, -1);
}

}  // namespace
}  // namespace platform::hotplug
