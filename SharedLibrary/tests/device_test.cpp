/*
 * Tests the JSON form of devices: the texts of the enumerations, a single record read and written,
 * and the list that the service replies with. Error messages are compared word for word, so their
 * wording is part of the contract checked here. The main distinction is between an unknown
 * enumeration value, which costs a list only that record, and any other fault, which fails the
 * whole list.
 */
#include <string>

#include <gtest/gtest.h>

#include "SharedLibrary/Model/Device.h"

namespace vesk::shared {
namespace {

// Carries with_booster, which is not one of the seven keys a Device keeps, so each test that reads
// this record also shows that the extra key does no harm.
const char* kKeyboard =
    R"({"pid":6787,"vid":2821,"name":"VESK Keyboard","sn":"KB0000000001","dongle_sn":"","connection_type":"usb",)"
    R"("device_type":"keyboard","with_booster":true})";

TEST(DeviceEnums, TextValuesAndImageNames) {
  EXPECT_EQ(ToText(DeviceType::keyboard), "keyboard");
  EXPECT_EQ(ToText(DeviceType::mouse), "mouse");
  EXPECT_EQ(DeviceTypeFromText("mouse"), DeviceType::mouse);
  // Matching is exact: another case gives nothing, and so does "unknown", which is treated as no
  // device type at all.
  EXPECT_EQ(DeviceTypeFromText("Keyboard"), std::nullopt);
  EXPECT_EQ(DeviceTypeFromText("unknown"), std::nullopt);

  // Each row is checked in both directions, plus its image name. vorn is the one whose image name
  // differs from its text: it shares the wireless image.
  const struct {
    ConnectionType type;
    const char* text;
    const char* image;
  } rows[] = {
      {ConnectionType::usb, "usb", "usb"},
      {ConnectionType::bluetooth, "bluetooth", "bluetooth"},
      {ConnectionType::wireless, "wireless", "wireless"},
      {ConnectionType::vorn, "vorn", "wireless"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ToText(row.type), row.text);
    EXPECT_EQ(ConnectionTypeFromText(row.text), row.type);
    EXPECT_EQ(imageName(row.type), row.image);
  }
  EXPECT_EQ(ConnectionTypeFromText("USB"), std::nullopt);
  EXPECT_EQ(ConnectionTypeFromText(""), std::nullopt);
}

TEST(DeviceRecord, ReadsAllSevenKeysAndIgnoresOthers) {
  auto device = DecodeDevice(kKeyboard);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->type, DeviceType::keyboard);
  EXPECT_EQ(device->name, "VESK Keyboard");
  EXPECT_EQ(device->productID, 6787);
  EXPECT_EQ(device->vendorID, 2821);
  EXPECT_EQ(device->serialNumber, "KB0000000001");
  // The empty text is a value like any other; a missing or null dongle_sn is a fault, as the cases
  // further down show.
  EXPECT_EQ(device->dongleSerialNumber, "");
  EXPECT_EQ(device->connectionType, ConnectionType::usb);
}

TEST(DeviceRecord, WritesTheSevenKeysInTableOrder) {
  // The braces fill the fields by position: type, name, product ID, vendor ID, serial, dongle
  // serial, connection type. The quotes inside the name exercise the escaping.
  Device d{DeviceType::mouse, "M \"1\"", 6802, 2821, "MS1", "DONGLE000001", ConnectionType::vorn};
  const std::string text = EncodeDevice(d);
  // Comparing the whole text pins the key order and the absence of spaces, and shows that
  // with_booster is not written.
  EXPECT_EQ(text,
            R"({"name":"M \"1\"","device_type":"mouse","pid":6802,"vid":2821,"sn":"MS1","dongle_sn":"DONGLE000001",)"
            R"("connection_type":"vorn"})");
  auto back = DecodeDevice(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, d.name);
  EXPECT_EQ(back->connectionType, ConnectionType::vorn);
}

// Apart from the array [1], each case is a sound record with one fault, so the message can name
// only that. The IDs must be refused rather than wrapped: 65536 would become 0 in 16 bits, and -1
// would become 65535. with_booster may be absent, but when present it has to be a boolean.
TEST(DeviceRecord, FaultsOfFormFailTheRecord) {
  // The values are read by the device service's entry reader; every key is required on top.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pid":1,"vid":2,"name":"n","sn":"s","connection_type":"usb","device_type":"keyboard"})",
       R"(key "dongle_sn" missing)"},
      {R"({"pid":1,"vid":2,"name":"n","sn":"s","dongle_sn":null,"connection_type":"usb","device_type":"keyboard"})",
       R"(key "dongle_sn" is null)"},
      {R"({"pid":"1","vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "pid": expected a whole number, got string)"},
      {R"({"pid":1.5,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "pid": expected a whole number, got 1.5)"},
      {R"({"pid":true,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "pid": expected a whole number, got boolean)"},
      {R"({"pid":18446744073709551615,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "pid": number 18446744073709551615 out of range)"},
      {R"({"pid":65536,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "pid": number 65536 out of range)"},
      {R"({"pid":1,"vid":-1,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(field "vid": number -1 out of range)"},
      {R"({"PID":1,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"})",
       R"(key "pid" missing)"},
      {R"({"pid":1,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":7})",
       R"(field "device_type": expected text, got number)"},
      {R"({"pid":1,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard","with_booster":"yes"})",
       R"(field "with_booster": expected a boolean, got string)"},
      {R"([1])", "record is not an object"},
      {R"({"pid":1,"vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"Keyboard"})",
       R"(unknown device_type "Keyboard")"},
  };
  for (const auto& [json, message] : cases) {
    auto device = DecodeDevice(json);
    ASSERT_FALSE(device) << json;
    EXPECT_EQ(device.error(), message) << json;
  }
}

// Four records go in and two come out: record 1 has an unknown device_type and record 2 an unknown
// connection_type. Neither makes the call fail; each leaves a message in skipped.
TEST(DeviceList, KeepsOrderAndSkipsUnknownEnumerationValues) {
  const std::string body = std::string("[") + kKeyboard + "," +
                           R"({"pid":6800,"vid":2821,"name":"X","sn":"UN1","dongle_sn":"","connection_type":"usb","device_type":"unknown","with_booster":false},)"
                           R"({"pid":6802,"vid":2821,"name":"Mouse","sn":"MS1","dongle_sn":"D1","connection_type":"laser","device_type":"mouse","with_booster":false},)"
                           R"({"pid":6803,"vid":2821,"name":"Mouse 2","sn":"MS2","dongle_sn":"D1","connection_type":"vorn","device_type":"mouse","with_booster":false}])";
  auto list = DecodeDeviceList(body);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->devices.size(), 2u);
  EXPECT_EQ(list->devices[0].serialNumber, "KB0000000001");
  EXPECT_EQ(list->devices[1].serialNumber, "MS2");
  // The numbers are zero-based positions in the reply, not in devices: MS2 is record 3 of the
  // reply but devices[1] of the result.
  EXPECT_EQ(list->skipped, (std::vector<std::string>{R"(record 1: unknown device_type "unknown")",
                                                     R"(record 2: unknown connection_type "laser")"}));
}

// The sound keyboard placed before some faulty records does not rescue the list: one bad record is
// enough to lose it all.
TEST(DeviceList, AnyOtherFaultFailsTheWholeList) {
  // {"pid":1} lacks six keys, and the message names "name", the first one in the written order.
  // The nested brackets do parse and fail only because record 0 is an array. The last body would
  // be a valid empty list, but its two brackets take it over kMaxDeviceListSize.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("[") + kKeyboard + R"(,{"pid":1}])", R"(record 1: key "name" missing)"},
      {std::string("[") + kKeyboard +
           R"(,{"pid":"1","vid":2,"name":"n","sn":"s","dongle_sn":"","connection_type":"usb","device_type":"keyboard"}])",
       R"(device list[1].field "pid": expected a whole number, got string)"},
      {"null", "device list is not a JSON array"},
      {R"({"error":"forbidden"})", "device list is not a JSON array"},
      {"", "device list is not JSON"},
      {std::string("[") + kKeyboard, "device list is not JSON"},
      {std::string(200000, '[') + std::string(200000, ']'), "record 0: record is not an object"},
      {"[" + std::string(kMaxDeviceListSize, ' ') + "]", "device list too large"},
  };
  for (const auto& [body, message] : cases) {
    auto list = DecodeDeviceList(body);
    // Only the first 80 characters are shown, because some bodies are hundreds of thousands of
    // characters long.
    ASSERT_FALSE(list) << body.substr(0, 80);
    EXPECT_EQ(list.error(), message);
  }
  // An empty array is a valid reply with no devices, unlike the empty body above.
  auto empty = DecodeDeviceList("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->devices.empty());
}

}  // namespace
}  // namespace vesk::shared
