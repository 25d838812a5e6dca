// The mouse library loaded with dlopen, driven through Post_EntrypointReturn against the fake
// device service (which also stands in for the web framework's /alert): exact reports, exact
// request bodies, exact replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

// Config key under which SetUp stores the fake's port a second time, so that the library's /alert
// calls reach the same fake as its device requests.
constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";

// Builds a complete command envelope. The arguments are pasted in without escaping, so a caller
// that needs a special character passes the entity itself, as in "a&quot;b" for a product id. This
// also lets a case hand over malformed params on purpose.
std::string Command(const std::string& key, const std::string& params,
                    const std::string& sn = "SN1", const std::string& pid = "6802") {
  return "<root><device_type><device key=\"" + pid + "\"><sn>" + sn + "</sn><function key=\"" +
         key + "\">" + params + "</function></device></device_type></root>";
}

// The decoded "msg" values of GET /alert requests.
std::vector<std::string> Alerts(const FakeDeviceService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    const std::string prefix = "/alert?msg=";
    // rfind with position 0 can match at the start of the path alone, so this is a starts-with
    // test.
    if (r.method != "GET" || r.path.rfind(prefix, 0) != 0) continue;
    std::string in = r.path.substr(prefix.size()), msg;
    for (size_t i = 0; i < in.size(); ++i) {
      // Undoes form encoding one character at a time. The plus sign has to be tested on the
      // encoded text: a literal plus arrives as %2B and is decoded by the next branch without
      // becoming a space.
      if (in[i] == '+') {
        msg += ' ';
      } else if (in[i] == '%' && i + 2 < in.size()) {
        // Turns two hex digits into one byte, so %3C gives 60, which is '<'. The extra step of 2
        // with the loop's own increment passes the whole triple. A percent sign without two
        // characters after it is copied as it stands.
        msg += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        msg += in[i];
      }
    }
    out.push_back(msg);
  }
  return out;
}

// Fixture for tests that go through the library's entry point. GoogleTest makes a new fixture, and
// so a new fake service, for each test, while the library and its tickers can outlive a test.
// SetUp therefore writes the new fake's port into the config under both keys before a command
// runs. A test then scripts replies on the fake, sends a command with Run, and compares the
// status, the reply and what the fake recorded.
class MouseLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MouseLibrary();
    WritePortToConfig(TestConfigPath(), fake_.port());
    WriteConfigKey(TestConfigPath(), kFrameworkPortKey, fake_.port());
  }
  // Runs before fake_ is destroyed, so the stop command still has a live service behind it. It
  // names serial SN1 alone: a test that starts a ticker under another serial has to stop it
  // itself.
  void TearDown() override {
    // No ticker of this test may reach the next one's fake.
    Run(Command("13", "<on_off>0</on_off>", "SN1"));
  }
  LoadedLibrary::Outcome Run(const std::string& command) { return MouseLibrary().Post(command); }

  FakeDeviceService fake_;
};

// One accepted command and its expected traffic. Reports and other requests are compared as two
// separate lists, so a row fixes the order within each list but not between them. The name becomes
// part of the GoogleTest test name and must be unique and made of letters and digits.
struct SuccessCase {
  const char* name;
  std::string key;
  std::string params;
  std::vector<std::string> reports;  // hex heads of the 64-byte reports, in order
  std::vector<std::string> other;    // other requests, "METHOD path body"
};

// In the effect rows, the area key is sent low byte first (258 is 0x0102, giving 02 01), and
// brightness is multiplied by 25, so 4 gives 0x64 and 10 gives 0xfa. After the three colour bytes
// come direction, random and speed; direction -1 is sent as 0 and random 5 as 1. In the profile
// rows the report carries the parameter minus one while the posted event keeps it: 3 gives 50 02
// 02 and current_profile 3. An unlisted profile function still sends 50 00 and answers true.
const std::vector<SuccessCase>& SuccessCases() {
  // A DPI stage report holds a 16-bit number, the values low byte first, then the colour. The
  // number is 12 * (values - 1) + (stage - 1): stage 2 with 800,1600 gives 13, hence 0d 00 20 03
  // 40 06. In "x,1600" the bad part is not sent but still counts, so the number stays 13. A stage
  // without a usable three-part colour is skipped, while "1,y,2,3" leaves 1, 2, 3 and is sent. For
  // settings such as polling_rate, -1 suppresses the report, but a missing element is sent as 0.
  static const std::vector<SuccessCase> cases = {
      {"PowerSleepFiveShineTwo", "4", "<timetosleep>5</timetosleep><lowpowertoshine>2</lowpowertoshine>",
       {"51 37 00 00 ff 00 14"}, {}},
      {"PowerIndexOutsideTableIsZero", "4", "<timetosleep>9</timetosleep><lowpowertoshine>5</lowpowertoshine>",
       {"51 37 00 00 00 00 32"}, {}},
      {"Effect", "2",
       "<area key=\"1\"><effect_id>3</effect_id><brightness>4</brightness><speed>2</speed>"
       "<direction>1</direction><random>0</random><color_count_1><color_r>255</color_r>"
       "<color_g>1</color_g><color_b>2</color_b></color_count_1></area>",
       {"51 28 01 00 03 64 ff 01 02 01 00 02"}, {}},
      {"EffectFullBrightnessRandom", "2",
       "<area key=\"258\"><effect_id>1</effect_id><brightness>10</brightness><random>5</random>"
       "<direction>-1</direction></area>",
       {"51 28 02 01 01 fa 00 00 00 00 01 00"}, {}},
      {"KeyLog", "9", "<keylog_event>3</keylog_event>", {"51 36 00 00 01 03"}, {}},
      {"DeviceResetCarriesGuardWord", "18", "", {"b0 00 00 00 52 45 53 45 54"}, {}},
      {"ProfileResetAll", "5", "<profile_function>0</profile_function>", {"50 04"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventResetAllProfiles\"}"}},
      {"ProfileResetCurrent", "5", "<profile_function>1</profile_function>", {"50 05 00"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventResetCurrentProfile\"}"}},
      {"ProfileTwoPostsNothing", "5", "<profile_function>2</profile_function>", {"50 05 01"}, {}},
      {"ProfileSave", "5", "<profile_function>3</profile_function>", {"50 03"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSaveCurrentProfile\"}"}},
      {"ProfileSelect", "5", "<profile_function>4</profile_function><profile_parameter>3</profile_parameter>",
       {"50 02 02"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentProfile\",\"current_profile\":3}"}},
      {"ProfileOtherFunction", "5", "<profile_function>9</profile_function>", {"50 00"}, {}},
      {"PerformanceStagesAndSettings", "1",
       "<profile_index>2</profile_index><dpi_number>3</dpi_number><dpi_channel>1</dpi_channel>"
       "<dpi_1>800</dpi_1><dpi_2>800,1600</dpi_2>"
       "<color><dpi_1>255,0,0</dpi_1><dpi_2>0,255,0</dpi_2></color>"
       "<polling_rate>-1</polling_rate><button_response>4</button_response>"
       "<angle_snapping>1</angle_snapping><accelerate>2</accelerate><decelerate>3</decelerate>"
       "<angle_tuning>300</angle_tuning>",
       {"50 02 01 00", "51 31 0a 00 03 00", "51 31 09 00 01 00", "51 31 00 00 20 03 ff 00 00",
        "51 31 0d 00 20 03 40 06 00 ff 00", "51 31 05 00 04 00", "51 31 06 00 01 00",
        "51 31 07 00 02 00", "51 31 08 00 03 00", "51 31 0b 00 2c 01"},
       {}},
      {"PerformanceMissingSettingsSendZero", "1", "<profile_index>1</profile_index>",
       {"50 02 00 00", "51 31 0a 00 00 00", "51 31 09 00 00 00", "51 31 04 00 00 00",
        "51 31 05 00 00 00", "51 31 06 00 00 00", "51 31 07 00 00 00", "51 31 08 00 00 00",
        "51 31 0b 00 00 00"},
       {}},
      {"PerformanceSkipsStagesWithBadColourOrValues", "1",
       "<profile_index>1</profile_index><polling_rate>-1</polling_rate><button_response>-1</button_response>"
       "<angle_snapping>-1</angle_snapping><accelerate>-1</accelerate><decelerate>-1</decelerate>"
       "<angle_tuning>-1</angle_tuning>"
       "<dpi_1>400</dpi_1><dpi_2>x,1600</dpi_2><dpi_3>500</dpi_3><dpi_4>600</dpi_4>"
       "<color><dpi_1>1,2</dpi_1><dpi_2>7,8,9</dpi_2><dpi_4>1,y,2,3</dpi_4></color>",
       {"50 02 00 00", "51 31 0a 00 00 00", "51 31 09 00 00 00", "51 31 0d 00 40 06 07 08 09",
        "51 31 03 00 58 02 01 02 03"},
       {}},
      {"KeyChange", "0",
       "<button_number>2</button_number>"
       "<button_count_1 key=\"5\"><button_function>1</button_function><source_key>2</source_key>"
       "<target_key_1>a&amp;b</target_key_1><target_key_2>3</target_key_2>"
       "<target_key_3>4</target_key_3></button_count_1>"
       "<button_count_2><button_function>0</button_function><source_key>7</source_key></button_count_2>",
       {},
       {"POST /device/keyevent {\"product_id\":\"6802\",\"serial_number\":\"SN1\",\"buttons\":["
        "{\"button_function\":1,\"source_key\":2,\"target_key_1\":\"a&b\",\"target_key_2\":3,"
        "\"target_key_3\":4},{\"button_function\":0,\"source_key\":7,\"target_key_1\":\"\","
        "\"target_key_2\":0,\"target_key_3\":0}]}"}},
      {"KeyChangeWithoutButtons", "0", "", {},
       {"POST /device/keyevent {\"product_id\":\"6802\",\"serial_number\":\"SN1\",\"buttons\":null}"}},
      {"AutoResponseEventWithoutSerial", "13", "<on_off>1</on_off><timer>1000</timer>", {}, {}},
  };
  // The key change rows expect no report, just one POST. Missing target keys are filled in as an
  // empty string or 0, the entity in a&amp;b is decoded before it enters the JSON, and a command
  // without buttons sends null instead of an empty array.
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SuccessCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class MouseSuccessTest : public MouseLibraryTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(MouseSuccessTest, SendsExactReportsAndAnswersTrue) {
  const SuccessCase& c = GetParam();
  // Key 13 goes out with an empty serial number, the other rows with SN1, which also appears in
  // the expected event paths.
  auto outcome = Run(Command(c.key, c.params, c.key == "13" ? "" : "SN1"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  // ReportsHex turns the short heads into the form HexAll gives for sent reports. Comparing whole
  // lists also catches an extra, missing or reordered report.
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex(c.reports));
  EXPECT_EQ(OtherRequests(fake_), c.other);
}

// The generator uses the row's name in place of a running index, so a failing row can be picked
// out and filtered by name.
INSTANTIATE_TEST_SUITE_P(Commands, MouseSuccessTest, ::testing::ValuesIn(SuccessCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds a whole command rather than key and params, because some rows change the top element, the
// product id or the serial number.
struct RefusedCase {
  const char* name;
  std::string command;
};

// Returns n comma-separated values counting up from 100, with no trailing comma: n = 3 gives
// "100,101,102". Known, distinct values let a test tell which one reached a given byte.
std::string ManyDpiValues(int n) {
  std::string v;
  for (int i = 0; i < n; ++i) v += (i ? "," : "") + std::to_string(100 + i);
  return v;
}

// Several rows sit just past a limit. With 29 DPI values a report would need 4 + 58 + 3 = 65
// bytes, one more than 64. Brightness 11 would scale to 275, which does not fit a byte. Product id
// 72338 is 65536 + 6802, so cutting it to 16 bits would turn it into a supported model. The key 04
// is not accepted in place of 4, and an absent profile index is refused just as 0 is.
const std::vector<RefusedCase>& RefusedCases() {
  // The area key "logo" passes the envelope parser, which keeps it as text, and is refused later
  // because the effect command needs a number. Product 6787 is refused here for calibration
  // function 0, the one that needs a table value.
  static const std::vector<RefusedCase> cases = {
      {"UnknownKey", Command("7", "")},
      {"KeyWithLeadingZero", Command("04", "")},
      {"KeyboardOnlyKey", Command("104", "")},
      {"TopElementNotRoot", "<command><device_type><device key=\"6802\"><sn>S</sn><function key=\"4\">"
                            "</function></device></device_type></command>"},
      {"BadNumber", Command("4", "<timetosleep>five</timetosleep>")},
      {"ProfileIndexMissing", Command("1", "<dpi_number>1</dpi_number>")},
      {"ProfileIndexZero", Command("1", "<profile_index>0</profile_index>")},
      {"DpiStageIndexZero", Command("1", "<profile_index>1</profile_index><dpi index=\"0\">800</dpi>"
                                         "<color><dpi index=\"0\">1,2,3</dpi></color>")},
      {"DpiValuesBeyondOneReport",
       Command("1", "<profile_index>1</profile_index><dpi_1>" + ManyDpiValues(29) +
                        "</dpi_1><color><dpi_1>1,2,3</dpi_1></color>")},
      {"EffectBrightnessEleven", Command("2", "<area key=\"1\"><brightness>11</brightness></area>")},
      {"EffectBrightnessNegative", Command("2", "<area key=\"1\"><brightness>-1</brightness></area>")},
      {"EffectAreaNotANumber", Command("2", "<area key=\"logo\"><brightness>1</brightness></area>")},
      {"EffectWithoutArea", Command("2", "")},
      {"ProfileSelectParameterZero", Command("5", "<profile_function>4</profile_function>")},
      {"CalibrationOtherModel", Command("3", "<calibration_function>0</calibration_function>", "SN1", "6787")},
      {"CalibrationProductIdNotANumber", Command("3", "<calibration_function>0</calibration_function>", "SN1", "x")},
      {"CalibrationProductIdBeyond16Bits", Command("3", "<calibration_function>0</calibration_function>", "SN1", "72338")},
      {"LoadDataUnknownNumber", Command("6", "<data_number>7</data_number>")},
  };
  return cases;
}

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class MouseRefusedTest : public MouseLibraryTest, public ::testing::WithParamInterface<RefusedCase> {};

// Checks that a command is judged as a whole before its first report goes out. The rows with too
// many DPI values or stage index 0 have a valid profile index, so a check made stage by stage
// would already have sent the profile report.
TEST_P(MouseRefusedTest, FailsWithStatusOneAndSendsNothing) {
  auto outcome = Run(GetParam().command);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(fake_.Requests().empty()) << OtherRequests(fake_).size();
}

INSTANTIATE_TEST_SUITE_P(Commands, MouseRefusedTest, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MouseLibraryTest, DpiValuesFillingTheReportExactlyAreSent) {
  // 28 values and three colour bytes take bytes 4-62.
  auto outcome = Run(Command("1", "<profile_index>1</profile_index><dpi_1>" + ManyDpiValues(28) +
                                      "</dpi_1><color><dpi_1>1,2,3</dpi_1></color>"));
  ASSERT_EQ(outcome.status, 0);
  // The stage report is the fourth one, after the profile, DPI number and DPI channel reports. The
  // size assertion guards the index below.
  auto sent = fake_.SentReports();
  ASSERT_GE(sent.size(), 4u);
  const Bytes& stage = sent[3];
  // Stage 1 with 28 values gives 12 * 27 + 0 = 324, which needs both bytes of the number.
  EXPECT_EQ(stage[2] | (stage[3] << 8), 12 * 27);
  EXPECT_EQ(stage[4], 100);
  // Values take two bytes each from byte 4, so the last of the 28 starts at 4 + 2 * 27 = 58 and is
  // 100 + 27 = 127.
  EXPECT_EQ(stage[58], 127);
  // The colour fills bytes 60 to 62, which leaves byte 63 as the single unused one.
  EXPECT_EQ(Hex(Bytes(stage.begin() + 60, stage.end())), "01 02 03 00");
}

// The scripted head 51 31 matches each report after the profile report, so eight of the nine get a
// failing answer. The command must neither stop at the first failure nor let it change the reply.
TEST_F(MouseLibraryTest, PerformanceAnswersTrueWhenLaterReportsFail) {
  fake_.ScriptReply(FromHex("51 31"), Report("ff aa"));
  auto outcome = Run(Command("1", "<profile_index>1</profile_index>"));
  EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  EXPECT_EQ(fake_.SentReports().size(), 9u);
}

// Counterpart of the test above: the profile report decides the outcome. When it fails, no setting
// is sent, since the settings would otherwise follow a profile switch that did not happen.
TEST_F(MouseLibraryTest, PerformanceFailsWhenTheProfileReportFails) {
  fake_.ScriptReply(FromHex("50 02"), Report("ff aa"));
  EXPECT_EQ(Run(Command("1", "<profile_index>1</profile_index>")).status, 1);
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex({"50 02 00 00"}));
}

// Function 0 sends material, height and a three-byte table value: material 15 at height 1 gives
// 0x15, which is 21. A missing height counts as 0, so material 1 gives 0x2c, and height 2 is
// outside the table and falls back to 0x30. Functions 255 and 7 send no table value, and 255 is
// accepted even for product 6787.
TEST_F(MouseLibraryTest, CalibrationOfTheMZ60UsesTheTable) {
  // Byte 6 must be 1 for a calibration to count as confirmed. This one scripted reply serves the
  // five commands below.
  fake_.ScriptReply(FromHex("51 35"), Report("51 35 00 00 00 00 01"));
  EXPECT_EQ(Run(Command("3", "<calibration_function>0</calibration_function>"
                             "<calibration_material>15</calibration_material>"
                             "<calibration_height>1</calibration_height>")).reply,
            std::optional<std::string>("true"));
  EXPECT_EQ(Run(Command("3", "<calibration_function>0</calibration_function>"
                             "<calibration_material>1</calibration_material>", "SN1", "6804")).status,
            0);
  EXPECT_EQ(Run(Command("3", "<calibration_function>0</calibration_function>"
                             "<calibration_material>4</calibration_material>"
                             "<calibration_height>2</calibration_height>")).status,
            0);
  EXPECT_EQ(Run(Command("3", "<calibration_function>255</calibration_function>"
                             "<calibration_height>1</calibration_height>", "SN1", "6787")).status,
            0);
  EXPECT_EQ(Run(Command("3", "<calibration_function>7</calibration_function>")).status, 0);
  EXPECT_EQ(HexAll(fake_.SentReports()),
            ReportsHex({"51 35 00 00 0f 01 00 15 0c 30", "51 35 00 00 01 00 00 2c 0c 30",
                        "51 35 00 00 04 02 00 30 0c 30", "51 35 ff 00 ff 01", "51 35 07 00 00 00"}));
}

TEST_F(MouseLibraryTest, CalibrationNeedsTheDeviceToConfirm) {
  // The default answer echoes the opcode only: byte 6 is not 1.
  EXPECT_EQ(Run(Command("3", "<calibration_function>255</calibration_function>")).status, 1);
  // The single recorded report shows that the failure comes from judging the answer, not from
  // refusing the command beforehand.
  EXPECT_EQ(fake_.SentReports().size(), 1u);
}

// A setter can fail in two ways: the device answers with a failure report, or the service itself
// returns an error status. Both must end in status 1.
TEST_F(MouseLibraryTest, DeviceFailureAnswerFailsASetter) {
  fake_.ScriptReply(FromHex("51 37"), Report("ff aa"));
  EXPECT_EQ(Run(Command("4", "<timetosleep>1</timetosleep>")).status, 1);
  fake_.ScriptStatus(FromHex("50 03"), 500, "{\"error\":\"failed\"}");
  EXPECT_EQ(Run(Command("5", "<profile_function>3</profile_function>")).status, 1);
  // Saving a profile normally posts a key event after its report. None may appear here, or the
  // service would be told of a save that the device did not make.
  EXPECT_TRUE(OtherRequests(fake_).empty());
}

// The first command is well formed and fails through the service's 500 alone. The second has a
// letter where target_key_2 needs a number.
TEST_F(MouseLibraryTest, KeyChangeFailsWhenTheServiceRefuses) {
  fake_.SetRoute("POST", "/device/keyevent", 500, "{\"error\":\"x\"}");
  EXPECT_EQ(Run(Command("0", "<button_count_1><source_key>1</source_key></button_count_1>")).status, 1);
  EXPECT_EQ(Run(Command("0", "<button_count_1><target_key_2>z</target_key_2></button_count_1>")).status, 1);
}

TEST_F(MouseLibraryTest, HostileCommandsAreRefused) {
  std::string nested;
  // Openers and closers match and the profile index is valid, so depth is the only thing wrong
  // with this command.
  for (int i = 0; i < 200; ++i) nested += "<dpi>";
  for (int i = 0; i < 200; ++i) nested += "</dpi>";
  EXPECT_EQ(Run(Command("1", "<profile_index>1</profile_index>" + nested)).status, 1);
  EXPECT_EQ(Run(Command("4", "<x>" + std::string(5 * 1024 * 1024, 'x') + "</x>")).status, 1);
  const std::string whole = Command("1", "<profile_index>1</profile_index><dpi_1>800</dpi_1>");
  // Cuts the text after one character, in the middle, and just before the closing bracket. The
  // last cut loses one character, so a parser that accepted an unfinished end tag would be caught.
  // The size_t{1} keeps the list to a single type.
  for (size_t cut : {size_t{1}, whole.size() / 2, whole.size() - 1}) {
    EXPECT_EQ(Run(whole.substr(0, cut)).status, 1) << cut;
  }
  // Checked once at the end, this covers the nested, the oversized and the truncated commands
  // together.
  EXPECT_TRUE(fake_.Requests().empty());
}

// funcLoadData: the reports it sends and the XML it answers.
struct LoadCase {
  const char* name;
  std::string pid;
  std::string data_number;
  // Scripted before the command runs. A query without an entry gets the fake's default answer,
  // which echoes the opcode and leaves the remaining bytes 0.
  std::vector<std::pair<std::string, std::string>> replies;  // opcode -> reply head
  std::vector<std::string> reports;
  std::string fields;  // the data_name element's content
  std::vector<std::string> other;
};

// Versions are read backwards: bytes 0a 02 01 become 1.02.0a. In the device information reply,
// byte 8 is the number of profiles, byte 9 the number of effects, and byte 10 the current profile
// counted from 0, so 01 is answered and posted as 2. For the wireless product, bytes 4 to 6 become
// rf_version and the main version comes from bytes 14 to 16. The booster version is queried only
// after the reply to 7d 20 02 has 1 in byte 4, which the USB row's default answer does not.
const std::vector<LoadCase>& LoadCases() {
  // In the power reply, byte 4 is the charge (0x40 is 64), byte 5 the sleep value (ff gives index
  // 5), byte 6 the low-power value (0x1e is 30, giving 3) and byte 9 the charging flag. Sleep and
  // low-power values outside the tables give 0.
  static const std::vector<LoadCase> cases = {
      {"DeviceInfoUsb", "6802", "0",
       {{"12 00 00 00", "12 00 00 00 0a 02 01 00 03 05 01 02"}},
       {"12 00 00 00", "7d 20 02 00"},
       "<version>1.02.0a</version><effect_number>5</effect_number><profile_number>3</profile_number>"
       "<profile>2</profile><currentdpichannel>2</currentdpichannel><currentdpi>255</currentdpi>"
       "<rf_version>0</rf_version><usb_version>0</usb_version><type>0</type><stick_mode>-1</stick_mode>"
       "<booster_version>0</booster_version>",
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentProfile\",\"current_profile\":2}"}},
      {"DeviceInfoWirelessWithBooster", "6804", "0",
       {{"12 00 00 00", "12 00 00 00 0a 02 01 00 01 01 00 00 00 00 03 00 02"},
        {"7d 20 02 00", "7d 20 02 00 01"},
        {"7d 20 01 00", "7d 20 01 00 05 01 00"}},
       {"12 00 00 00", "7d 20 02 00", "7d 20 01 00"},
       "<version>2.00.03</version><effect_number>1</effect_number><profile_number>1</profile_number>"
       "<profile>1</profile><currentdpichannel>0</currentdpichannel><currentdpi>255</currentdpi>"
       "<rf_version>1.02.0a</rf_version><usb_version>0</usb_version><type>0</type>"
       "<stick_mode>-1</stick_mode><booster_version>0.01.05</booster_version>",
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentProfile\",\"current_profile\":1}"}},
      {"Power", "6802", "5",
       {{"12 07", "12 07 00 00 40 ff 1e 00 00 01"}},
       {"12 07 00 00"},
       "<power>64</power><charging>1</charging><timetosleep>5</timetosleep>"
       "<lowpowertoshine>3</lowpowertoshine><powersavingmode>0</powersavingmode>"
       "<dongleparingswitch>-1</dongleparingswitch>",
       {}},
      {"PowerValuesOutsideTables", "6802", "5",
       {{"12 07", "12 07 00 00 05 07 0b"}},
       {"12 07 00 00"},
       "<power>5</power><charging>0</charging><timetosleep>0</timetosleep>"
       "<lowpowertoshine>0</lowpowertoshine><powersavingmode>0</powersavingmode>"
       "<dongleparingswitch>-1</dongleparingswitch>",
       {}},
      {"AliveOfTheWiredMouseWithoutQuery", "6802", "11", {}, {}, "<mouseisalive>1</mouseisalive>", {}},
      {"AliveQueried", "6804", "11", {{"12 00 02", "12 00 02 00 00"}}, {"12 00 02 00"},
       "<mouseisalive>0</mouseisalive>", {}},
      {"AutonomousMode", "6802", "16", {{"12 00 08", "12 00 08 00 01"}}, {"12 00 08 00"},
       "<enable>1</enable>", {}},
      {"SupportWithoutQuery", "6802", "17", {}, {}, "<support>0</support>", {}},
      {"FirmwareUpdatingWithoutQuery", "6802", "19", {}, {}, "<pid>0</pid>", {}},
      {"BoosterConnected", "6802", "20", {{"7d 20 02", "7d 20 02 00 01"}}, {"7d 20 02 00"},
       "<connect>1</connect>", {}},
      {"BoosterNotAnswering", "6802", "20", {{"7d 20 02", "ff aa"}}, {"7d 20 02 00"},
       "<connect>0</connect>", {}},
      {"BoosterVersion", "6802", "21", {{"7d 20 01", "7d 20 01 00 0a 02 01"}}, {"7d 20 01 00"},
       "<version>1.02.0a</version>", {}},
      {"BoosterVersionNotAnswering", "6802", "21", {{"7d 20 01", "ff aa"}}, {"7d 20 01 00"},
       "<version>0</version>", {}},
  };
  // A booster that does not answer is a valid result, reported as connect 0 or version 0, whereas
  // a failed power or autonomous mode query fails the command. Data number 11 sends no query for
  // 6802 and answers 1 directly.
  return cases;
}

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class MouseLoadDataTest : public MouseLibraryTest, public ::testing::WithParamInterface<LoadCase> {};

// Compares the complete reply text, so the order of the fields matters as much as their values.
// The product id and data number are expected back exactly as they were sent.
TEST_P(MouseLoadDataTest, SendsItsQueriesAndAnswersTheRecord) {
  const LoadCase& c = GetParam();
  for (const auto& [opcode, reply] : c.replies) fake_.ScriptReply(FromHex(opcode), Report(reply));
  auto outcome = Run(Command("6", "<data_number>" + c.data_number + "</data_number>", "SN1", c.pid));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, "<root><device_type key=\"1\"><device key=\"" + c.pid +
                               "\"><data_name key=\"" + c.data_number + "\">" + c.fields +
                               "</data_name></device></device_type></root>");
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex(c.reports));
  EXPECT_EQ(OtherRequests(fake_), c.other);
}

INSTANTIATE_TEST_SUITE_P(DataNumbers, MouseLoadDataTest, ::testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MouseLibraryTest, LoadDataFailuresAnswerNothing) {
  for (const char* opcode : {"12 00 00", "12 07", "12 00 02", "12 00 08"}) {
    fake_.ScriptReply(FromHex(opcode), Report("ff aa"));
  }
  for (const char* n : {"0", "5", "16"}) {
    EXPECT_EQ(Run(Command("6", std::string("<data_number>") + n + "</data_number>")).status, 1) << n;
  }
  // Uses product 6806 because 6802 answers this data number without a query and so could not fail
  // here.
  EXPECT_EQ(Run(Command("6", "<data_number>11</data_number>", "SN1", "6806")).status, 1);
  // Device information of a product the library does not know.
  fake_.ScriptReply(FromHex("12 00 00"), Report("12 00 00 00 01 02 03"));
  // The device now answers properly, replacing the failure scripted above, so the unknown product
  // id is what makes the command fail.
  EXPECT_EQ(Run(Command("6", "<data_number>0</data_number>", "SN1", "9999")).status, 1);
}

// The slash in the serial number must travel as %2F; left raw it would split the path into another
// segment and miss the route. The new serial comes back as JSON text and is escaped again for the
// XML reply.
TEST_F(MouseLibraryTest, LoadDataRefreshesTheSerialNumberAndEscapesIt) {
  fake_.SetRoute("POST", "/device/refresh/6802/S%2F1/sn", 200, "{\"sn\":\"N<1>&\"}");
  auto outcome = Run(Command("6", "<data_number>24</data_number>", "S/1"));
  EXPECT_EQ(outcome.reply,
            std::optional<std::string>("<root><device_type key=\"1\"><device key=\"6802\">"
                                       "<data_name key=\"24\"><sn>N&lt;1&gt;&amp;</sn></data_name>"
                                       "</device></device_type></root>"));
  // Replaces the route set above, so the same command now meets a 404 and must fail instead of
  // answering with the old serial number.
  fake_.SetRoute("POST", "/device/refresh/6802/S%2F1/sn", 404, "{\"error\":\"not found\"}");
  EXPECT_EQ(Run(Command("6", "<data_number>24</data_number>", "S/1")).status, 1);
}

// The quote arrives as an entity, is decoded by the parser, and must be escaped again inside the
// attribute. This reply writes it as a numeric entity, unlike the power event text, which uses the
// named one.
TEST_F(MouseLibraryTest, LoadDataEscapesTheProductIdText) {
  auto outcome = Run(Command("6", "<data_number>17</data_number>", "SN1", "a&quot;b"));
  EXPECT_EQ(outcome.reply,
            std::optional<std::string>("<root><device_type key=\"1\"><device key=\"a&#34;b\">"
                                       "<data_name key=\"17\"><support>0</support></data_name>"
                                       "</device></device_type></root>"));
}

// The list holds a keyboard and two mice. The keyboard is left out and does not use up a number,
// so the mice get keys 1 and 2 and total is 2. Wireless maps to device_mode 2 and bluetooth to 3.
// The dg_sn element appears just for the mouse whose dongle serial is not empty.
TEST_F(MouseLibraryTest, QueryDeviceListsTheConnectedMice) {
  fake_.SetRoute("GET", "/device/list", 200,
                 "[{\"pid\":6787,\"vid\":2821,\"name\":\"K\",\"sn\":\"K1\",\"dongle_sn\":\"\","
                 "\"connection_type\":\"usb\",\"device_type\":\"keyboard\",\"with_booster\":false},"
                 "{\"pid\":6804,\"vid\":2821,\"name\":\"M<6>\",\"sn\":\"M1\",\"dongle_sn\":\"D1\","
                 "\"connection_type\":\"wireless\",\"device_type\":\"mouse\",\"with_booster\":false},"
                 "{\"pid\":6806,\"vid\":2821,\"name\":\"M6\",\"sn\":\"M2\",\"dongle_sn\":\"\","
                 "\"connection_type\":\"bluetooth\",\"device_type\":\"mouse\",\"with_booster\":false}]");
  auto outcome = Run(Command("10", ""));
  // Text that is the same for both mice is kept in tail and rest; the idx element between them
  // repeats the escaped model name.
  const std::string tail =
      "<live_update>https://www.vesk.com/support/download</live_update>"
      "<server>https://www.vesk.com</server>";
  const std::string rest = "<finished_code>35</finished_code><time>180</time><command></command>"
                           "<sync>0</sync><state>0</state><macro>0</macro></count>";
  EXPECT_EQ(outcome.reply,
            "<root><total>2</total>"
            "<count key=\"1\"><device_mode>2</device_mode><vid>2821</vid><pid>6804</pid>"
            "<dg_sn>D1</dg_sn><sn>M1</sn><model_name>M&lt;6&gt;</model_name>"
            "<display_name>M&lt;6&gt;</display_name>" + tail + "<idx>M&lt;6&gt;</idx>" + rest +
            "<count key=\"2\"><device_mode>3</device_mode><vid>2821</vid><pid>6806</pid>"
            "<sn>M2</sn><model_name>M6</model_name><display_name>M6</display_name>" + tail +
            "<idx>M6</idx>" + rest + "</root>");
}

// No mice is a normal answer with a total of 0, not a failure.
TEST_F(MouseLibraryTest, QueryDeviceWithoutMice) {
  EXPECT_EQ(Run(Command("10", "")).reply, std::optional<std::string>("<root><total>0</total></root>"));
}

// The power ticker through the real library on the real clock (the unit tests drive it on an
// injected clock).
TEST_F(MouseLibraryTest, PowerTickerSendsEventsToTheFrameworkUntilStopped) {
  // Byte 4 is 0x55, expected below as power 85, and byte 9 sets charging to 1.
  fake_.ScriptReply(FromHex("12 07"), Report("12 07 00 00 55 00 00 00 00 01"));
  // The entity in the product id checks the round trip: it is decoded from the command, kept by
  // the ticker, and escaped again when the event is built.
  auto start = Run(Command("13", "<on_off>1</on_off><timer>1000</timer><event_index>4</event_index>",
                           "SN1", "68&amp;02"));
  ASSERT_EQ(start.reply, std::optional<std::string>("true"));
  // The period is one real second. Waiting on a condition with a ten-second limit keeps the test
  // quick on a fast machine and tolerant on a slow one.
  ASSERT_TRUE(fake_.WaitForRequests(
      [](const std::vector<RecordedRequest>& rs) {
        for (const auto& r : rs) {
          if (r.path.rfind("/alert", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(Run(Command("13", "<on_off>0</on_off>", "SN1")).reply, std::optional<std::string>("true"));
  auto alerts = Alerts(fake_);
  ASSERT_FALSE(alerts.empty());
  // Looks at the first alert alone, since further ticks may have fired before the stop command
  // took effect.
  EXPECT_EQ(alerts[0],
            "<root><device_type key=\"1\"><device key=\"68&amp;02\"><sn>SN1</sn><cmd>003</cmd>"
            "<event_index>4</event_index><power>85</power><charging>1</charging></device>"
            "</device_type></root>");
  auto sent = fake_.SentReports();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Hex(sent[0]), Hex(Report("12 07 00 00")));
}

}  // namespace
}  // namespace vesk::testing
