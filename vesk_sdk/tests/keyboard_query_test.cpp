// The keyboard library's queries, data loads and display-event requests, loaded with dlopen and
// driven through Post_EntrypointReturn against the recording fake device service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

// Checks what the keyboard library answers to XML commands and what it sends while working them
// out, with a fake device service at the other end. Command wraps a function key and its
// parameters in the request frame, Run posts it, and a test compares status and reply with a
// document built by Doc, AllData or Entry. Reports meant for the keyboard are compared apart from
// the other requests to the service. Replies must be scripted before Run, because the library
// queries the device during that call. Two tables, LoadCases and EventCases, feed the
// parameterised tests.
std::string Command(const std::string& key, const std::string& params,
                    const std::string& sn = "SN1", const std::string& pid = "6787") {
  return "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" + sn +
         "</sn><function key=\"" + key + "\">" + params + "</function></device></device_type></root>";
}

// Data loads are function key 10; the data number in the parameters selects the record, so
// Load(19) asks for the demo mode.
std::string Load(int data_number, const std::string& sn = "SN1", const std::string& pid = "6787") {
  return Command("10", "<data_number>" + std::to_string(data_number) + "</data_number>", sn, pid);
}

// Keeps the order of sending, so a comparison with Reports checks sequence and count as well as
// content.
std::vector<std::string> SentHeads(const FakeDeviceService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.SentReports()) out.push_back(Hex(r));
  return out;
}

// Expected heads go through the same Report and Hex steps as scripted replies and sent reports, so
// a case can name just the leading bytes, such as "12 03".
std::vector<std::string> Reports(const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  for (const auto& h : heads) out.push_back(Hex(Report(h)));
  return out;
}

// The frame of a data-load answer around its data element.
std::string Doc(const std::string& data, const std::string& sn = "SN1",
                const std::string& pid = "6787") {
  // The serial is pasted in as given, so a caller expecting special characters must pass them
  // already escaped.
  return "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" + sn + "</sn>" + data +
         "</device></device_type></root>";
}

class KeyboardQueryTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a new fake service. Its port has to reach the config file
  // before the first command, or the library would look for the service elsewhere.
  void SetUp() override {
    KeyboardLibrary();
    WritePortToConfig(TestConfigPath(), fake_.port());
  }
  LoadedLibrary::Outcome Run(const std::string& command) { return KeyboardLibrary().Post(command); }

  // A keyboard that answers every query of data number 1.
  void ScriptDevice() {
    // Here the value starts at index 4, after the echoed command and two more bytes: 01 becomes
    // connection_status 1.
    fake_.ScriptReply(FromHex("12 03"), Report("12 03 00 00 01"));
    // Versions are stored lowest part first. Bytes 05 03 01 00 read as 1.03.05, then come profile
    // total 6, effect 2 and current profile 1, and 07 04 02 00 read as 2.04.07. Which of the two
    // versions is the keyboard's own depends on the product.
    fake_.ScriptReply(FromHex("12 00"), Report("12 00 00 00 05 03 01 00 06 02 01 07 04 02 00"));
    // Layout 2, then nation 3.
    fake_.ScriptReply(FromHex("12 12"), Report("12 12 00 00 02 03"));
    fake_.ScriptReply(FromHex("22 01"), Report("22 01 00 00 04"));
    // Version parts are written in hex with two digits for the lower ones: 09 10 03 01 gives
    // 103.10.09, where 10 is the byte 0x10 and 103 is the 16-bit value 0x0103.
    fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 09 10 03 01"));
    // The byte ee does not show up in the expected answer. The next one, 0x50, is the power 80 in
    // decimal, followed by idle mode 1, power saving 2, charging 1 and low power mode 3.
    fake_.ScriptReply(FromHex("12 01"), Report("12 01 00 00 ee 50 01 02 01 03"));
    fake_.ScriptReply(FromHex("7d 20 01"), Report("7d 20 01 00 03 02 01"));
  }

  FakeDeviceService fake_;
};

// The order matters: the connection query comes first because its answer decides whether the rest
// are sent, and the booster query comes last, after the five that must all succeed.
const std::vector<std::string> kAllQueries = {"12 03 00 00", "12 00 00 00", "12 12 00 00",
                                              "22 01 00 00", "12 07 00 00", "12 01 00 00",
                                              "7d 20 01 00"};
// A full load also reports back to the service: profile 1 comes from the 12 00 reply and lever 4
// from the 22 01 reply, so these bodies change if ScriptDevice does.
const std::vector<std::string> kProfileRequests = {
    "POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentProfile\",\"current_profile\":1}",
    "POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentLever\",\"current_lever\":4}"};

// The fixed values mirror the bytes in ScriptDevice and must be changed together with them. Only
// the three versions vary between the tests.
std::string AllData(const std::string& version, const std::string& dongle,
                    const std::string& booster = "1.02.03") {
  return "<data_name key=\"1\"><version>" + version +
         "</version><profile_total>6</profile_total><current_effect>2</current_effect>"
         "<current_profile>1</current_profile><layout>2</layout><nation>3</nation>"
         "<lever_mode>4</lever_mode><oled_version>103.10.09</oled_version><dongle_version>" +
         dongle +
         "</dongle_version><connection_status>1</connection_status><current_power>80</current_power>"
         "<idle_mode>1</idle_mode><power_saving>2</power_saving><charging>1</charging>"
         "<low_power_mode>3</low_power_mode><booster_version>" +
         booster + "</booster_version></data_name>";
}

TEST_F(KeyboardQueryTest, AllDataOfAWiredKeyboard) {
  ScriptDevice();
  auto outcome = Run(Load(1));
  ASSERT_EQ(outcome.status, 0);
  // The device reply does carry a second version, 2.04.07, but for this wired product the dongle
  // version stays 0.0.0.
  EXPECT_EQ(outcome.reply, Doc(AllData("1.03.05", "0.0.0")));
  EXPECT_EQ(SentHeads(fake_), Reports(kAllQueries));
  EXPECT_EQ(OtherRequests(fake_), kProfileRequests);
}

TEST_F(KeyboardQueryTest, AllDataOfAWirelessKeyboardTakesBothVersions) {
  ScriptDevice();
  auto outcome = Run(Load(1, "SN1", "6789"));
  ASSERT_EQ(outcome.status, 0);
  // For the wireless product the same reply is read the other way round: the second version,
  // 2.04.07, is the keyboard's and the first, 1.03.05, is the dongle's.
  EXPECT_EQ(outcome.reply, Doc(AllData("2.04.07", "1.03.05"), "SN1", "6789"));
}

TEST_F(KeyboardQueryTest, SixteenBitMajorVersionIsWrittenInHex) {
  ScriptDevice();
  // This reply takes the place of the one from ScriptDevice for the same prefix. Its major bytes
  // 03 01 form 0x0103, printed as 103; in decimal it would be 259.
  fake_.ScriptReply(FromHex("12 00"), Report("12 00 00 00 05 03 03 01 06 02 01 07 04 02 00"));
  auto outcome = Run(Load(1));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, Doc(AllData("103.03.05", "0.0.0")));
}

TEST_F(KeyboardQueryTest, FailedBoosterQueryGivesVersionZero) {
  ScriptDevice();
  // The booster query is the one late query whose failure does not spoil the load. The version
  // becomes a plain 0, not 0.0.0, and the status remains 0.
  fake_.ScriptReply(FromHex("7d 20 01"), Report("ff aa"));
  auto outcome = Run(Load(1));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, Doc(AllData("1.03.05", "0.0.0", "0")));
}

// Defaults for a keyboard that is not connected. Connection status is 255, not 0, and the booster
// version is empty, unlike the 0 given when only the booster query fails.
const std::string kUnreachable =
    "<data_name key=\"1\"><version>0.0.0</version><profile_total>0</profile_total>"
    "<current_effect>0</current_effect><current_profile>0</current_profile><layout>0</layout>"
    "<nation>0</nation><lever_mode>0</lever_mode><oled_version>0.0.0</oled_version>"
    "<dongle_version>0.0.0</dongle_version><connection_status>255</connection_status>"
    "<current_power>0</current_power><idle_mode>0</idle_mode><power_saving>0</power_saving>"
    "<charging>0</charging><low_power_mode>0</low_power_mode><booster_version></booster_version>"
    "</data_name>";

TEST_F(KeyboardQueryTest, UnreachableKeyboardAnswersDefaultsAfterOneQuery) {
  // Three ways to be unreachable: the device itself says ff, the query fails, or the answer is
  // empty. They must be indistinguishable to the caller, hence one expected document.
  for (const auto& answer : {Report("12 03 00 00 ff"), Report("ff aa"), Bytes{}}) {
    // Without clearing, the queries of the previous round would still be counted and the
    // single-query check below would fail.
    fake_.Clear();
    ScriptDevice();
    fake_.ScriptReply(FromHex("12 03"), answer);
    auto outcome = Run(Load(1));
    ASSERT_EQ(outcome.status, 0) << Hex(answer);
    EXPECT_EQ(outcome.reply, Doc(kUnreachable));
    EXPECT_EQ(SentHeads(fake_), Reports({"12 03"}));
    EXPECT_TRUE(OtherRequests(fake_).empty());
  }
}

TEST_F(KeyboardQueryTest, OneFailingQueryOfTheFiveGivesNoReply) {
  // The connection and booster queries are left out since their failures still give a reply. For
  // these five the result is judged only after the last one: if 12 00 fails, 12 12 to 12 01 are
  // still sent, but the booster query and the profile requests are not.
  for (const char* failing : {"12 00", "12 12", "22 01", "12 07", "12 01"}) {
    fake_.Clear();
    ScriptDevice();
    fake_.ScriptReply(FromHex(failing), Report("ff aa"));
    EXPECT_EQ(Run(Load(1)).status, 1) << failing;
    // The five are all asked; nothing after them.
    EXPECT_EQ(SentHeads(fake_),
              Reports({"12 03", "12 00", "12 12", "22 01", "12 07", "12 01"}))
        << failing;
    EXPECT_TRUE(OtherRequests(fake_).empty()) << failing;
  }
}

TEST_F(KeyboardQueryTest, ShortReplyIsAFailedQueryNotAReadPastIt) {
  ScriptDevice();
  // FromHex is used without Report so that the reply really is short. It ends at index 6, inside
  // the first version, while the last field read from a full reply lies at index 14.
  fake_.ScriptReply(FromHex("12 00"), FromHex("12 00 00 00 05 03 01"));
  EXPECT_EQ(Run(Load(1)).status, 1);
  fake_.ScriptReply(FromHex("12 14"), FromHex("12 14 00 00"));
  EXPECT_EQ(Run(Load(19)).status, 1);
  // The value byte 01 is present at index 4, yet the answer is -1, so the library demands a longer
  // reply than the bytes it uses. A failed polling rate query still has status 0 and a record,
  // unlike the two loads above.
  fake_.ScriptReply(FromHex("12 15"), FromHex("12 15 00 00 01"));
  auto outcome = Run(Load(16));
  EXPECT_EQ(outcome.reply,
            Doc("<data_name key=\"16\"><polling_rate_index>-1</polling_rate_index></data_name>"));
}

TEST_F(KeyboardQueryTest, ProductWithoutConnectionTypeSendsEverythingThenNoReply) {
  ScriptDevice();
  // Status 1 does not mean that nothing happened: for this product the failure comes after the
  // queries and both profile requests have gone out.
  EXPECT_EQ(Run(Load(1, "SN1", "6862")).status, 1);
  EXPECT_EQ(SentHeads(fake_), Reports(kAllQueries));
  EXPECT_EQ(OtherRequests(fake_), kProfileRequests);
}

TEST_F(KeyboardQueryTest, DeviceTextsAreEscapedInTheAnswer) {
  ScriptDevice();
  // The serial arrives escaped, is decoded, and is escaped again on the way out. The quote shows
  // that the text is not just copied: it enters as &quot; and leaves as &#34;.
  auto outcome = Run(Load(10, "a&amp;b&lt;&quot;c", "6787"));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply,
            Doc("<data_number key=\"10\"><connection_state>1</connection_state></data_number>",
                "a&amp;b&lt;&#34;c"));
}

struct LoadCase {
  // Becomes the suffix of the test name, so it must be unique in the table and contain only
  // letters, digits and underscores.
  const char* name;
  int data_number;
  std::vector<std::pair<std::string, std::string>> script;  // prefix -> reply head
  // Heads of the reports the library must send, in order. Empty means the load is answered, or
  // refused, without asking the device.
  std::vector<std::string> reports;
  std::optional<std::string> data;  // the data element; nothing: status 1
};

// Failed queries differ by number: 10 answers 255, 16 answers -1, and 17, 18, 19, 200 and 201 give
// no reply. Number 20 answers 0 without a query. The wrapping element differs too: 10 uses
// data_number, the other answered rows use data_name.
const std::vector<LoadCase>& LoadCases() {
  // Two rows need decoding. In BoosterVersion the ids are written byte by byte in two-digit
  // decimal, high byte first: 05 0b gives 11 and 05, so 1105, and 0a 01 gives 0110. In
  // AmoledParameter one byte holds two fields: a5 splits into function 10 and subfunction 5. The
  // 24 replies also start their values at index 3, not 4.
  static const std::vector<LoadCase> cases = {
      {"ConnectionState", 10, {{"12 03", "12 03 00 00 01"}}, {"12 03"},
       "<data_number key=\"10\"><connection_state>1</connection_state></data_number>"},
      {"ConnectionStateFailed", 10, {{"12 03", "ff aa"}}, {"12 03"},
       "<data_number key=\"10\"><connection_state>255</connection_state></data_number>"},
      {"PollingRateIndex", 16, {{"12 15", "12 15 00 00 05"}}, {"12 15"},
       "<data_name key=\"16\"><polling_rate_index>5</polling_rate_index></data_name>"},
      {"PollingRateIndexFailed", 16, {{"12 15", "ff aa"}}, {"12 15"},
       "<data_name key=\"16\"><polling_rate_index>-1</polling_rate_index></data_name>"},
      {"BoosterVersion", 17, {{"7d 20 01", "7d 20 01 00 03 02 01 00 05 0b 0a 01"}}, {"7d 20 01"},
       "<data_name key=\"17\"><booster_version>1.02.03</booster_version>"
       "<booster_vid>1105</booster_vid><booster_pid>0110</booster_pid></data_name>"},
      {"BoosterVersionFailed", 17, {{"7d 20 01", "ff aa"}}, {"7d 20 01"}, std::nullopt},
      {"BoosterConnState", 18, {{"7d 20 02", "7d 20 02 00 02"}}, {"7d 20 02"},
       "<data_name key=\"18\"><booster_conn_state>2</booster_conn_state></data_name>"},
      {"BoosterConnStateFailed", 18, {{"7d 20 02", "ff aa"}}, {"7d 20 02"}, std::nullopt},
      {"DemoMode", 19, {{"12 14", "12 14 00 00 01"}}, {"12 14"},
       "<data_name key=\"19\"><demo_mode>1</demo_mode></data_name>"},
      {"DemoModeFailed", 19, {{"12 14", "ff aa"}}, {"12 14"}, std::nullopt},
      {"WdlState", 20, {}, {}, "<data_name key=\"20\"><switch>0</switch></data_name>"},
      {"AmoledParameter", 200, {{"24 00", "24 00 00 a5 07"}}, {"24 00"},
       "<data_name key=\"200\"><amoled_function>10</amoled_function><subfunction>5</subfunction>"
       "<parameter>7</parameter></data_name>"},
      {"AmoledParameterFailed", 200, {{"24 00", "ff aa"}}, {"24 00"}, std::nullopt},
      {"AmoledMode", 201, {{"24 01", "24 01 00 03"}}, {"24 01"},
       "<data_name key=\"201\"><amoled_index>3</amoled_index></data_name>"},
      {"AmoledModeFailed", 201, {{"24 01", "ff aa"}}, {"24 01"}, std::nullopt},
      {"UnknownNumber", 5, {}, {}, std::nullopt},
      {"NumberZero", 0, {}, {}, std::nullopt},
  };
  return cases;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class KeyboardLoadTest : public KeyboardQueryTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(KeyboardLoadTest, AnswersTheRecordOfItsDataNumber) {
  const LoadCase& c = GetParam();
  // A case scripts only the replies it needs; rows that expect no query leave the script empty.
  for (const auto& [prefix, reply] : c.script) fake_.ScriptReply(FromHex(prefix), Report(reply));
  auto outcome = Run(Load(c.data_number));
  if (c.data) {
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.reply, Doc(*c.data));
  } else {
    EXPECT_EQ(outcome.status, 1);
  }
  // Checked on failure too, so a failing load must still have sent just its own query. The check
  // below pins that only the full load posts profile changes.
  EXPECT_EQ(SentHeads(fake_), Reports(c.reports));
  EXPECT_TRUE(OtherRequests(fake_).empty());
}

INSTANTIATE_TEST_SUITE_P(DataNumbers, KeyboardLoadTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardQueryTest, AbsentDataNumberGivesNoReply) {
  // A missing number is refused like the unknown number 5, before anything is sent.
  EXPECT_EQ(Run(Command("10", "")).status, 1);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(KeyboardQueryTest, AvailableHardwareSendsNothingAndHasNoSerial) {
  auto outcome = Run(Load(12, "SN1"));
  ASSERT_EQ(outcome.status, 0);
  // Which of the two forms depends on this computer; the fixture trees of the unit tests pin it.
  auto form = [](int laptop) {
    const std::string l = std::to_string(laptop);
    return "<root><device_type key=\"2\"><device key=\"6787\"><data_number key=\"12\">"
           "<cpu_count>1</cpu_count><cpu_0><cpu_frequency>0</cpu_frequency><cpu_voltage>0"
           "</cpu_voltage><cpu_temperature>" + l + "</cpu_temperature><cpu_usage>1</cpu_usage>"
           "<cpu_fan>0</cpu_fan><cpu_opt>0</cpu_opt></cpu_0><gpu_count>1</gpu_count><gpu_0>"
           "<gpu_frequency>0</gpu_frequency><gpu_voltage>0</gpu_voltage><gpu_temperature>0"
           "</gpu_temperature><gpu_usage>1</gpu_usage></gpu_0><dram_count>1</dram_count><dram_0>"
           "<dram_frequency>0</dram_frequency><dram_voltage>0</dram_voltage><dram_usage>1"
           "</dram_usage></dram_0><chassis_fan_count>0</chassis_fan_count><vram_count>0"
           "</vram_count><time_and_date>1</time_and_date><laptop_battery>" + l +
           "</laptop_battery></data_number></device></device_type></root>";
  };
  EXPECT_TRUE(outcome.reply == form(0) || outcome.reply == form(1)) << *outcome.reply;
  EXPECT_TRUE(fake_.Requests().empty());
}

// Only the index, product id, serials and display name vary; model, idx and the remaining fields
// are the same for both products. Text arguments must be passed already escaped.
std::string Entry(int key, const std::string& pid, const std::string& sn,
                  const std::string& dongle, const std::string& name) {
  return "<count key=\"" + std::to_string(key) +
         "\"><device_mode>-1</device_mode><support_sn>1</support_sn><vid>2821</vid><pid>" + pid +
         "</pid><sn>" + sn + "</sn><unify_dongle_sn>" + dongle +
         "</unify_dongle_sn><model_name>KQ20</model_name><display_name>" + name +
         "</display_name><live_update>https://www.vesk.com/support/downloads</live_update>"
         "<server>https://www.vesk.com</server><idx>KQ20</idx><finished_code>2</finished_code>"
         "<time>180</time><command></command><sync>1</sync><state>1</state><macro></macro>"
         "<multi_keyboard_layout>1</multi_keyboard_layout><keyboard_key_zone>100"
         "</keyboard_key_zone></count>";
}

TEST_F(KeyboardQueryTest, QueryListsTheConnectedKeyboards) {
  // The mouse in the middle shows the filtering: it is skipped and does not use up an index, so
  // the third device gets key 2 and the total is 2. The usb keyboard has a dongle serial D0 that
  // must not appear in the answer, while the wireless one keeps its own.
  fake_.SetRoute(
      "GET", "/device/list", 200,
      "[{\"pid\":6787,\"vid\":2821,\"name\":\"K2 <wired>\",\"sn\":\"KB1\",\"dongle_sn\":\"D0\","
      "\"connection_type\":\"usb\",\"device_type\":\"keyboard\",\"with_booster\":false},"
      "{\"pid\":6802,\"vid\":2821,\"name\":\"M6\",\"sn\":\"MS1\",\"dongle_sn\":\"\","
      "\"connection_type\":\"usb\",\"device_type\":\"mouse\",\"with_booster\":false},"
      "{\"pid\":6789,\"vid\":2821,\"name\":\"K2\",\"sn\":\"KB&2\",\"dongle_sn\":\"D'1\","
      "\"connection_type\":\"vorn\",\"device_type\":\"keyboard\",\"with_booster\":true}]");
  // Data number, serial and product id are set to values that match no listed device, to show that
  // they do not narrow the list.
  auto outcome = Run(Command("9", "<data_number>3</data_number>", "ignored", "1"));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, "<root><total>2</total>" +
                               Entry(1, "6787", "KB1", "", "K2 &lt;wired&gt;") +
                               Entry(2, "6789", "KB&amp;2", "D&#39;1", "K2") + "</root>");
  EXPECT_EQ(OtherRequests(fake_), std::vector<std::string>{"GET /device/list "});
}

TEST_F(KeyboardQueryTest, QueryWithoutAServiceListsNothing) {
  int port = 0;
  {
    // The inner scope destroys this service after its port is read, which leaves a port number
    // with nothing of ours listening behind it.
    FakeDeviceService gone;
    port = gone.port();
  }
  // Replaces the port written by SetUp, which belongs to the fixture's running service.
  WritePortToConfig(TestConfigPath(), port);
  auto outcome = Run(Command("9", ""));
  ASSERT_EQ(outcome.status, 0);
  // An unreachable service gives an empty list with status 0, so a caller cannot tell it from
  // having no keyboards.
  EXPECT_EQ(outcome.reply, "<root><total>0</total></root>");
}

// Display events: each command posts exactly one request to the device service.
struct EventCase {
  const char* name;
  std::string key;
  // These choose between start and stop as well as the fields. Key 13 starts only with on_off 1
  // and a timer above zero; timer 0 stops and drops the interval, while on_off 0 with timer 30
  // stops and keeps it. Key 109 stops the activity if hw_info_switch is off, even when the battery
  // switch is off too, then the battery; with both on it still posts, with an empty event name.
  // Both false and 0 count as off; 1, true and True count as on.
  std::string params;
  std::string request;  // "path body"; empty: nothing posted and no reply
};

// Flags that do not apply are left out of the body, not written as false, and a stop carries no
// duration. Keys 113 and 107 need an hwinfo item to start but not to stop. The value time_format 2
// sets is_24_clock under key 103, yet not under key 113 with switch 1, so the two readings must
// not be merged.
const std::vector<EventCase>& EventCases() {
  // Under key 103 an hwinfo item gives at most one kind of event: a nonzero time format wins, then
  // a nonzero battery, then the indexes. In HWInfoItemsInOrder the first item's cpu_usage_index
  // and the third's dram_usage_index are therefore dropped, and the empty item adds nothing. The
  // last item lists dram, temperature, usage but comes out by id as 0, 1, 48, and an index of 0 is
  // kept. The interval repeats the duration, 750.
  static const std::vector<EventCase> cases = {
      {"TimeStartSecondsNot24", "113",
       "<switch>1</switch><duration>1000</duration><hwinfo><time_format>2</time_format></hwinfo>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"time_event\",\"with_second\":true,\"is_oled\":true}],\"duration\":1000}"},
      {"TimeStart24", "113",
       "<switch>2</switch><duration>500</duration><hwinfo><time_format>1</time_format></hwinfo>"
       "<hwinfo><time_format>2</time_format></hwinfo>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"time_event\",\"is_24_clock\":true,\"with_second\":true,\"is_oled\":true}],\"duration\":500}"},
      {"TimeStop", "113", "<switch>0</switch><duration>1000</duration><hwinfo><time_format>1</time_format></hwinfo>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"time_event\",\"is_oled\":true}]}"},
      {"TimeStartWithoutItem", "113", "<switch>1</switch>", ""},
      {"BatteryStart", "107",
       "<switch>1</switch><duration>2000</duration><hwinfo><laptop_battery>3</laptop_battery></hwinfo>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"battery_event\",\"battery_style\":3,\"is_oled\":true}],\"duration\":2000}"},
      {"BatteryStop", "107", "<switch>0</switch><hwinfo><laptop_battery>3</laptop_battery></hwinfo>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"battery_event\",\"is_oled\":true}]}"},
      {"BatteryStartWithoutItem", "107", "<switch>1</switch>", ""},
      {"HWInfoOneGpuActivity", "103",
       "<duration>1000</duration><hwinfo key=\"1\"><time_format>0</time_format><laptop_battery>0"
       "</laptop_battery><gpu_usage_index>3</gpu_usage_index></hwinfo>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"activity_event\",\"activities\":[{\"id\":16,\"show_index\":3}],\"interval\":1000}],"
       "\"duration\":1000}"},
      {"HWInfoItemsInOrder", "103",
       "<duration>750</duration>"
       "<hwinfo><time_format>1</time_format><cpu_usage_index>1</cpu_usage_index></hwinfo>"
       "<hwinfo><time_format>2</time_format></hwinfo>"
       "<hwinfo><laptop_battery>4</laptop_battery><dram_usage_index>2</dram_usage_index></hwinfo>"
       "<hwinfo></hwinfo>"
       "<hwinfo><dram_usage_index>4</dram_usage_index><cpu_temperature_index>0</cpu_temperature_index>"
       "<cpu_usage_index>2</cpu_usage_index></hwinfo>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":["
       "{\"event_name\":\"time_event\"},{\"event_name\":\"time_event\",\"is_24_clock\":true},"
       "{\"event_name\":\"battery_event\"},{\"event_name\":\"activity_event\",\"activities\":["
       "{\"id\":0,\"show_index\":2},{\"id\":1,\"show_index\":0},{\"id\":48,\"show_index\":4}],"
       "\"interval\":750}],\"duration\":750}"},
      {"HWInfoWithoutItems", "103", "<duration>1000</duration>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"duration\":1000}"},
      {"CloseActivity", "109",
       "<hw_info_switch>false</hw_info_switch><laptop_battery_switch>false</laptop_battery_switch>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"activity_event\"}]}"},
      {"CloseBattery", "109",
       "<hw_info_switch>true</hw_info_switch><laptop_battery_switch>0</laptop_battery_switch>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"battery_event\"}]}"},
      {"CloseNeither", "109",
       "<hw_info_switch>1</hw_info_switch><laptop_battery_switch>True</laptop_battery_switch>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"\"}]}"},
      {"PowerStart", "13", "<on_off>1</on_off><timer>60</timer><event_index>2</event_index>",
       "/event/start {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"power_event\",\"interval\":60,\"event_index\":2}],\"duration\":60}"},
      {"PowerTimerZeroStops", "13", "<on_off>1</on_off><timer>0</timer><event_index>2</event_index>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"power_event\",\"event_index\":2}]}"},
      {"PowerOffKeepsInterval", "13", "<on_off>0</on_off><timer>30</timer><event_index>1</event_index>",
       "/event/stop {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"events\":[{\"event_name\":"
       "\"power_event\",\"interval\":30,\"event_index\":1}]}"},
  };
  return cases;
}

// Serves failure messages the same way as the overload for LoadCase.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class DisplayEventTest : public KeyboardQueryTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DisplayEventTest, PostsOneRequestAndAnswersTrue) {
  const EventCase& c = GetParam();
  auto outcome = Run(Command(c.key, c.params));
  // An empty request marks a refused command: status 1 and no traffic of either kind.
  if (c.request.empty()) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(fake_.Requests().empty());
    return;
  }
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  // Comparing the whole list proves that there was one request and no second one. The body is
  // compared as text, so the order of the JSON fields counts.
  EXPECT_EQ(OtherRequests(fake_), std::vector<std::string>{"POST " + c.request});
  // Display events travel only as service requests; no report may go to the keyboard directly.
  EXPECT_TRUE(fake_.SentReports().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, DisplayEventTest, ::testing::ValuesIn(EventCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyboardQueryTest, DisplayEventsAnswerTrueWhenTheServiceRefuses) {
  // Both routes refuse, since the commands below include starts and stops.
  fake_.SetRoute("POST", "/event/start", 500, "{\"error\":\"x\"}");
  fake_.SetRoute("POST", "/event/stop", 500, "{\"error\":\"x\"}");
  // The parameters are close to empty on purpose of coverage: a stop under 113 needs no item, and
  // 103 and 109 accept no parameters at all. The answer true thus says that the command was
  // understood, not that the service carried it out.
  for (const auto& cmd : {Command("13", "<on_off>1</on_off><timer>5</timer>"),
                          Command("109", ""), Command("103", ""),
                          Command("113", "<switch>0</switch>")}) {
    auto outcome = Run(cmd);
    EXPECT_EQ(outcome.status, 0) << cmd;
    EXPECT_EQ(outcome.reply, std::optional<std::string>("true")) << cmd;
  }
}

}  // namespace
}  // namespace vesk::testing
