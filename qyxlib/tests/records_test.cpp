/*
 * Fixes the JSON text of the record types byte for byte, and what their readers take and refuse.
 * Byte fields travel as base64, so that coder is tested first. The command, event and node records
 * leave out or null some unset fields, while device list entries write every key. Reading treats a
 * missing and a null field alike as zero, matches keys without regard to case, and answers a wrong
 * type or range with an error that names the place.
 */
#include "qyx/records.h"

#include <gtest/gtest.h>

#include <string>

namespace qyx::records {
namespace {

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  // Three bytes become four characters of six bits each, and a shorter rest is filled up with "=".
  // 0x51 is 01010001: 010100 is 20, "U", and 01 padded to 010000 is 16, "Q", so "UQ==". FB FF BF
  // gives 62, 63, 62, 63 and so reaches both "+" and "/".
  struct Case {
    Bytes in;
    const char* out;
  } cases[] = {
      {{}, ""},
      {{0x51}, "UQ=="},
      {{0x51, 0x20}, "USA="},
      {{0x51, 0x20, 0x01}, "USAB"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.out);
    auto back = DecodeBase64(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(back.value(), c.in) << c.out;
  }
}

TEST(Base64, RejectsMalformedText) {
  // These cover lengths that aren't a multiple of four, too much padding, "=" before the end, a
  // space, and the "-" and "_" of the URL-safe alphabet.
  for (const char* bad : {"abc", "UQ=", "U===", "UQ==UQ==", "US-B", "US_B", "U Q==", "=QQQ", "UQ=A"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

// Sets the name alone, so the expected text shows that the other event fields are left out at
// their zero values.
HWInfoEvent TimeEvent() {
  HWInfoEvent e;
  e.EventName = "time_event";
  return e;
}

TEST(Records, WriteFieldsInOrderAndReadBack) {
  CommandReq cmd{"6787", "SN1", {0x51, 0x20}, {{0x12, 0x03}, {0x7D}}};
  CommandResp resp{{0x12, 0x03, 0x00}};
  KeyEventCommandReq keys{"6802", "M1", {{1, 258, "65", 2, 3}, {0, 1, "", 0, 0}}};
  KeyEventProfileReq profile{"KeyEventSetGamingMode", 1, 1, 2, 3};
  HWInfoEventReq hw{"6787", "SN1",
                    {{"activity_event", true, true, 2, {{0, 1}, {48, 2}}, 1000, 3, true}, TimeEvent()},
                    2000};
  NodeFDDevice dev{"0B051A85", "D1", "K1", "kb", "vorn"};

  struct Case {
    std::string written;
    const char* expected;
  } cases[] = {
      {cmd.ToJson(), R"({"product_id":"6787","serial_number":"SN1","command":"USA=","commands":["EgM=","fQ=="]})"},
      {resp.ToJson(), R"({"resp":"EgMA"})"},
      {keys.ToJson(),
       R"({"product_id":"6802","serial_number":"M1","buttons":[{"button_function":1,"source_key":258,"target_key_1":"65","target_key_2":2,"target_key_3":3},{"button_function":0,"source_key":1,"target_key_1":"","target_key_2":0,"target_key_3":0}]})"},
      {profile.ToJson(),
       R"({"type":"KeyEventSetGamingMode","disable_cmd_Q":1,"disable_cmd_tab":1,"current_lever":2,"current_profile":3})"},
      {hw.ToJson(),
       R"({"product_id":"6787","serial_number":"SN1","events":[{"event_name":"activity_event","is_24_clock":true,"with_second":true,"battery_style":2,"activities":[{"id":0,"show_index":1},{"id":48,"show_index":2}],"interval":1000,"event_index":3,"is_oled":true},{"event_name":"time_event"}],"duration":2000})"},
      {dev.ToJson(), R"({"vidpid":"0B051A85","dongleSN":"D1","deviceSN":"K1","type":"kb","connection_type":"vorn"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

  // Reads the literal and not `written`, so a mistake shared by writer and reader would still
  // show. The indexes follow the table above, so a new case belongs at its end.
  EXPECT_EQ(CommandReq::FromJson(cases[0].expected).value(), cmd);
  EXPECT_EQ(CommandResp::FromJson(cases[1].expected).value(), resp);
  EXPECT_EQ(KeyEventCommandReq::FromJson(cases[2].expected).value(), keys);
  EXPECT_EQ(KeyEventProfileReq::FromJson(cases[3].expected).value(), profile);
  EXPECT_EQ(HWInfoEventReq::FromJson(cases[4].expected).value(), hw);
  EXPECT_EQ(NodeFDDevice::FromJson(cases[5].expected).value(), dev);
}

// Which rule applies depends on the field: product_id and serial_number are written even when
// unset, `resp` and `buttons` become null, and `command`, `commands` and `events` vanish together
// with their keys. An unset NodeFDDevice writes no key at all.
TEST(Records, EmptyValuesFollowOmitAndNullRules) {
  EXPECT_EQ(CommandReq{}.ToJson(), R"({"product_id":"","serial_number":""})");
  EXPECT_EQ(CommandResp{}.ToJson(), R"({"resp":null})");
  EXPECT_EQ(KeyEventCommandReq{}.ToJson(), R"({"product_id":"","serial_number":"","buttons":null})");
  EXPECT_EQ(KeyEventProfileReq{"KeyEventSetCurrentProfile"}.ToJson(), R"({"type":"KeyEventSetCurrentProfile"})");
  EXPECT_EQ(HWInfoEventReq{}.ToJson(), R"({"product_id":"","serial_number":""})");
  EXPECT_EQ(NodeFDDevice{}.ToJson(), "{}");
  NodeFDDevice wired{"0B051A83", "", "K1", "", "usb"};
  EXPECT_EQ(wired.ToJson(), R"({"vidpid":"0B051A83","deviceSN":"K1","connection_type":"usb"})");
}

TEST(Records, MissingAndNullFieldsReadAsZero) {
  auto cmd = CommandReq::FromJson(R"({"product_id":"6787","serial_number":"S"})");
  ASSERT_TRUE(cmd.ok());
  EXPECT_TRUE(cmd->Command.empty());
  EXPECT_TRUE(cmd->Commands.empty());

  // serial_number is missing and the other fields are null, yet the result equals a default
  // CommandReq, so the two mean the same.
  auto nulls = CommandReq::FromJson(R"({"product_id":null,"command":null,"commands":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_EQ(nulls.value(), CommandReq{});

  auto resp = CommandResp::FromJson(R"({"resp":null})");
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->Resp.empty());

  // The zero current profile isn't written at all, so the reader has to supply the 0.
  auto profile = KeyEventProfileReq::FromJson(KeyEventProfileReq{"KeyEventSetCurrentProfile", 0, 0, 1, 0}.ToJson());
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->CurrentProfile, 0);
  EXPECT_EQ(profile->CurrentLever, 1);
}

TEST(Records, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  auto cmd = CommandReq::FromJson(R"({"PRODUCT_ID":"6787","Serial_Number":"S","extra":{"x":[1,2]},"COMMAND":"UQ=="})");
  ASSERT_TRUE(cmd.ok()) << cmd.error();
  EXPECT_EQ(cmd->ProductID, "6787");
  EXPECT_EQ(cmd->SerialNumber, "S");
  EXPECT_EQ(cmd->Command, Bytes{0x51});

  auto profile = KeyEventProfileReq::FromJson(R"({"disable_cmd_q":4,"Disable_Cmd_Tab":5})");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->DisableCmdQ, 4);
  EXPECT_EQ(profile->DisableCmdTab, 5);

  auto dev = NodeFDDevice::FromJson(R"({"dongleSN":"D","DEVICESN":"K"})");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->DongleSN, "D");
  EXPECT_EQ(dev->DeviceSN, "K");
}

TEST(Records, MalformedInputMakesRecordUnreadable) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table mix record types. The lambdas below fit it only as
    // long as they capture nothing, which is why the error comes back through a parameter.
    bool (*read)(const char*, std::string&);
    const char* json;
    const char* error_part;
  };
  auto cmd = [](const char* j, std::string& e) {
    auto r = CommandReq::FromJson(j);
    if (!r) e = r.error();
    return r.ok();
  };
  auto hw = [](const char* j, std::string& e) {
    auto r = HWInfoEventReq::FromJson(j);
    if (!r) e = r.error();
    return r.ok();
  };
  auto keys = [](const char* j, std::string& e) {
    auto r = KeyEventCommandReq::FromJson(j);
    if (!r) e = r.error();
    return r.ok();
  };
  // 2.0 and 1e3 are whole in value but are refused for being written as floating point.
  // 9223372036854775808 is one above the largest int64, and the negative case is one below the
  // smallest. An id has to fit a byte, so 300 fails.
  Case cases[] = {
      {"number for text", cmd, R"({"product_id":6787})", "product_id"},
      {"bad base64", cmd, R"({"command":"abc"})", "command"},
      {"base64 url alphabet", cmd, R"({"command":"-_-_"})", "command"},
      {"number for bytes", cmd, R"({"command":12})", "command"},
      {"bad base64 in list", cmd, R"({"commands":["UQ==","U"]})", "commands"},
      {"object for list", cmd, R"({"commands":{"a":"UQ=="}})", "commands"},
      {"not an object", cmd, R"(["6787"])", "object"},
      {"invalid json", cmd, R"({"product_id":"6787")", ""},
      {"trailing text", cmd, R"({"product_id":"6787"} x)", ""},
      {"fraction", hw, R"({"duration":1.5})", "duration"},
      {"whole number as float", hw, R"({"duration":2.0})", "duration"},
      {"exponent", hw, R"({"duration":1e3})", "duration"},
      {"above int64", hw, R"({"duration":9223372036854775808})", "duration"},
      {"below int64", hw, R"({"duration":-9223372036854775809})", "duration"},
      {"text for number", hw, R"({"duration":"5"})", "duration"},
      {"id above byte", hw, R"({"events":[{"event_name":"activity_event","activities":[{"id":300,"show_index":0}]}]})",
       "id"},
      {"negative id", hw, R"({"events":[{"activities":[{"id":-1}]}]})", "id"},
      {"number for bool", hw, R"({"events":[{"is_oled":1}]})", "is_oled"},
      {"text for list element", keys, R"({"buttons":["x"]})", "buttons"},
      {"text for whole number in list", keys, R"({"buttons":[{"source_key":"1"}]})", "source_key"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.read(c.json, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
  }
}

// The counterpart to the refusals above: the outermost int64 values, and 255 for an id, have to
// pass unchanged.
TEST(Records, IntegerLimitsAreAccepted) {
  auto hw = HWInfoEventReq::FromJson(
      R"({"duration":-9223372036854775808,"events":[{"interval":9223372036854775807,"activities":[{"id":255}]}]})");
  ASSERT_TRUE(hw.ok()) << hw.error();
  EXPECT_EQ(hw->Duration, INT64_MIN);
  EXPECT_EQ(hw->Events.at(0).Interval, INT64_MAX);
  EXPECT_EQ(hw->Events.at(0).Activities.at(0).ID, 255);
}

// Unlike NodeFDDevice, an entry keeps its dongle_sn key when there is no such serial. The quote in
// the second serial number checks that escaping survives the round trip through a list.
TEST(DeviceListRecords, WrittenWithEveryKeyInOrderAndReadBack) {
  DeviceEntry k{6787, 2821, "Keyboard", "KB01", "", "usb", "keyboard", true};
  DeviceEntry m{1, 2, "M", "S\"2", "D1", "vorn", "mouse", false};
  EXPECT_EQ(k.ToJson(), R"({"pid":6787,"vid":2821,"name":"Keyboard","sn":"KB01","dongle_sn":"","connection_type":"usb",)"
                        R"("device_type":"keyboard","with_booster":true})");
  EXPECT_EQ(WriteDeviceList({}), "[]");
  const std::string list = WriteDeviceList({k, m});
  EXPECT_EQ(list, "[" + k.ToJson() + "," + m.ToJson() + "]");
  auto back = ReadDeviceList(list);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (std::vector<DeviceEntry>{k, m}));
}

TEST(DeviceListRecords, ReadByTheRecordRules) {
  // Keys without regard to case, in document order (a later key for the same field wins),
  // unknown keys ignored, null entries and fields read as zero.
  auto list = ReadDeviceList(R"([{"PID":1,"pid":2,"Sn":"S","x":[1],"device_type":null},null])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].PID, 2);
  EXPECT_EQ((*list)[0].SerialNumber, "S");
  EXPECT_EQ((*list)[1], DeviceEntry{});
  for (const char* empty : {"[]", "null"}) {
    auto l = ReadDeviceList(empty);
    ASSERT_TRUE(l.ok()) << empty;
    EXPECT_TRUE(l->empty());
  }
  // A null `error` asks only for failure; otherwise the full text must match. Positions count from
  // 0, so the bad "vid" in the second entry is reported under device list[1]. 65536 is one more
  // than 16 bits can hold.
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {"", nullptr},
      {"{}", "device list: expected a list, got object"},
      {"[5]", "device list[0].expected an object, got number"},
      {R"([{"pid":65536}])", "device list[0].field \"pid\": number 65536 out of range"},
      {R"([{},{"vid":-1}])", "device list[1].field \"vid\": number -1 out of range"},
      {R"([{"pid":1.5}])", nullptr},
      {R"([{"pid":"1"}])", nullptr},
      {R"([{"sn":5}])", nullptr},
      {R"([{"with_booster":1}])", nullptr},
      {R"([{"connection_type":true}])", nullptr},
      {R"([{"pid":1,"sn":"trunc)", nullptr},
  };
  const std::string deep = "[" + std::string(100000, '{') + "]";
  EXPECT_FALSE(ReadDeviceList(deep).ok());
  for (const auto& c : bad) {
    auto l = ReadDeviceList(c.body);
    ASSERT_FALSE(l.ok()) << c.body;
    if (c.error) {
      EXPECT_EQ(l.error(), c.error) << c.body;
    }
  }
}

TEST(Records, DeeplyNestedInputIsRejectedNotCrashing) {
  // The brackets are balanced and stand under a key that would otherwise be ignored, so depth
  // alone is the reason to refuse this: the limit holds for skipped values too.
  std::string deep = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(CommandReq::FromJson(deep).ok());
}

TEST(Records, TextIsWrittenAsValidJsonEvenWithControlCharacters) {
  // In memory the second text is a, backslash, b, newline: four characters. Backslash and newline
  // are each written as a two-character escape, which makes six, and reading must give the four
  // back.
  CommandReq cmd{"67\"87", "a\\b\n", {}, {}};
  EXPECT_EQ(cmd.ToJson(), R"({"product_id":"67\"87","serial_number":"a\\b\n"})");
  EXPECT_EQ(CommandReq::FromJson(cmd.ToJson()).value(), cmd);
}

}  // namespace
}  // namespace qyx::records
