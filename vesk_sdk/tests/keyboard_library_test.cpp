// The keyboard library loaded with dlopen, driven through Post_EntrypointReturn against the
// fake device service: exact reports, exact request bodies, exact replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

// Wraps the parameters in a complete command for one device and one function. Nothing is escaped:
// a caller that wants an ampersand in the serial number passes the entity itself, and broken
// parameters reach the library as they are.
std::string Command(const std::string& key, const std::string& params,
                    const std::string& sn = "SN1", const std::string& pid = "6787") {
  return "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" + sn +
         "</sn><function key=\"" + key + "\">" + params + "</function></device></device_type></root>";
}

// Gives each test its own fake service and points the library at it through config.json.
class KeyboardLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is loaded before the port is written, so what it may have read while loading is
    // not this test's port. Commands reach the fake service because the port is looked up in the
    // file again for a request.
    KeyboardLibrary();
    WritePortToConfig(TestConfigPath(), fake_.port());
  }
  // The concurrency test calls this from several threads at once, so it keeps no state in the
  // fixture.
  LoadedLibrary::Outcome Run(const std::string& command) { return KeyboardLibrary().Post(command); }

  // GoogleTest builds a new fixture for each test, so the recorded requests and scripted replies
  // of one test never show in another. It is constructed before SetUp runs, which needs its port.
  FakeDeviceService fake_;
};

// One accepted command with all the traffic it must cause. Both lists empty means that the command
// answers true without sending anything, as keys 4 and 201 do.
struct SuccessCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters and
  // digits.
  const char* name;
  std::string key;
  // The XML inside the function element, inserted without escaping.
  std::string params;
  std::vector<std::string> reports;  // hex heads of the 64-byte reports, in order
  // Fields that are zero are left out of a profile request's body: gaming_altf4 1 with
  // gaming_alttab 0 gives only disable_cmd_Q. The button list of a key change, in contrast, writes
  // its zero target keys.
  std::vector<std::string> other;    // other requests, "METHOD path body"
};

// The effect rows fix the report layout: effect id at byte 2, speed at 4, brightness at 5,
// singlemulti and random in the two halves of 6, direction at 7, width at 8. With pattern -1, two
// colours follow at 9 and 12 and the background at 15. The speed byte depends on the effect too:
// speed 0 is ff for effect 0, 23 for effect 4 and 0c for effect 7. Effect 240 goes out as id 00
// with ff for the speed, whatever speed was given.
const std::vector<SuccessCase>& SuccessCases() {
  // With pattern 1, byte 3 counts the reports still to come. Effect 4 sends seven entries of
  // location, red, green and blue, split two, four and one over three reports, with the background
  // after the last; an eighth entry is dropped. Effect 7 sends two reports of colours without
  // locations. Entries fill slots in document order, not by the number in their name: with
  // separate_count_3 absent, separate_count_4 takes the third slot.
  static const std::vector<SuccessCase> cases = {
      {"PollingRate", "18", "<polling_rate>3</polling_rate>", {"51 31 00 00 03"}, {}},
      {"LogoLed", "16", "<mode>2</mode>", {"51 0a 00 00 02"}, {}},
      {"BluetoothHostLed", "19", "<ble_host_led>1</ble_host_led>", {"51 41 00 00 01"}, {}},
      {"DemoMode", "23", "<demo_mode>1</demo_mode>", {"51 42 00 00 01"}, {}},
      {"LeverSwitch", "200", "<lever_index>2</lever_index><switch>1</switch>",
       {"71 00 00 00 02 01"}, {}},
      {"PowerModeIdleWinsOverLowPower", "15",
       "<idle_mode>2</idle_mode><low_power_mode>5</low_power_mode>", {"51 38 00 00 02"}, {}},
      {"PowerModePowerSavingZeroIsPresent", "15", "<power_saving>0</power_saving>",
       {"51 39 00 00 00"}, {}},
      {"PowerModeLowPower", "15", "<low_power_mode>7</low_power_mode>", {"51 3a 00 00 07"}, {}},
      {"PowerModeUnsentFieldMayLieOutsideItsByte", "15",
       "<idle_mode>2</idle_mode><low_power_mode>256</low_power_mode>", {"51 38 00 00 02"}, {}},
      {"Stats", "4", "<anything>1</anything>", {}, {}},
      {"FanMode", "201", "", {}, {}},
      {"EffectOff", "2", "<effect_id>240</effect_id><speed>9</speed>",
       {"51 2c 00 00 ff 04 00 ff ff"}, {}},
      {"EffectTwoColours", "2",
       "<effect_id>1</effect_id><speed>2</speed><brightness>4</brightness>"
       "<singlemulti>1</singlemulti><random>1</random><direction>0</direction><width>2</width>"
       "<backgroundcolor_r>0</backgroundcolor_r><backgroundcolor_g>0</backgroundcolor_g>"
       "<backgroundcolor_b>0</backgroundcolor_b>"
       "<pattern key=\"-1\"><color_number>2</color_number>"
       "<color_count_1><color_r>255</color_r><color_g>0</color_g><color_b>0</color_b>"
       "</color_count_1><color_count_2><color_r>0</color_r><color_g>0</color_g>"
       "<color_b>255</color_b></color_count_2><color_count_3><color_r>9</color_r></color_count_3>"
       "</pattern>",
       {"51 2c 01 00 2a 04 11 00 02 ff 00 00 00 00 ff 00 00 00"}, {}},
      {"EffectColoursTakenInDocumentOrderMissingOnesZero", "2",
       "<effect_id>0</effect_id><speed>0</speed><brightness>3</brightness>"
       "<backgroundcolor_r>7</backgroundcolor_r><backgroundcolor_g>8</backgroundcolor_g>"
       "<backgroundcolor_b>9</backgroundcolor_b>"
       "<pattern key=\"-1\"><color_count_9><color_r>1</color_r><color_g>2</color_g>"
       "<color_b>3</color_b></color_count_9></pattern>",
       {"51 2c 00 00 ff 03 00 00 00 01 02 03 00 00 00 07 08 09"}, {}},
      {"EffectUnusedColourEntryIsNotChecked", "2",
       "<effect_id>0</effect_id><speed>0</speed><pattern key=\"-1\">"
       "<color_count_1><color_r>1</color_r></color_count_1><color_count_2><color_g>2</color_g>"
       "</color_count_2><color_count_3><color_r>999</color_r></color_count_3></pattern>",
       {"51 2c 00 00 ff 00 00 00 00 01 00 00 00 02"}, {}},
      {"EffectSeparateColoursThreeReports", "2",
       "<effect_id>4</effect_id><speed>1</speed><brightness>2</brightness><random>0</random>"
       "<singlemulti>2</singlemulti><direction>1</direction><width>3</width>"
       "<backgroundcolor_r>10</backgroundcolor_r><backgroundcolor_g>11</backgroundcolor_g>"
       "<backgroundcolor_b>12</backgroundcolor_b>"
       "<pattern key=\"1\"><separate_number>7</separate_number>"
       "<separate_count_1><separate_location>1</separate_location><color_separate_r>17</color_separate_r>"
       "<color_separate_g>18</color_separate_g><color_separate_b>19</color_separate_b></separate_count_1>"
       "<separate_count_2><separate_location>2</separate_location><color_separate_r>33</color_separate_r></separate_count_2>"
       "<separate_count_3><separate_location>3</separate_location></separate_count_3>"
       "<separate_count_4><separate_location>4</separate_location></separate_count_4>"
       "<separate_count_5><separate_location>5</separate_location></separate_count_5>"
       "<separate_count_6><separate_location>6</separate_location></separate_count_6>"
       "<separate_count_7><separate_location>7</separate_location><color_separate_b>119</color_separate_b></separate_count_7>"
       "<separate_count_8><separate_location>8</separate_location></separate_count_8>"
       "</pattern>",
       {"51 2c 04 02 3e 02 20 01 03 07 01 11 12 13 02 21 00 00",
        "51 2c 04 01 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00",
        "51 2c 04 00 07 00 00 77 0a 0b 0c"},
       {}},
      {"EffectSeparateColoursTwoReports", "2",
       "<effect_id>7</effect_id><speed>0</speed><brightness>1</brightness>"
       "<backgroundcolor_b>5</backgroundcolor_b>"
       "<pattern key=\"1\"><separate_number>3</separate_number>"
       "<separate_count_1><separate_location>9</separate_location><color_separate_r>1</color_separate_r>"
       "<color_separate_g>2</color_separate_g><color_separate_b>3</color_separate_b></separate_count_1>"
       "<separate_count_2><color_separate_r>4</color_separate_r></separate_count_2>"
       "<separate_count_4><color_separate_g>6</color_separate_g></separate_count_4>"
       "</pattern>",
       {"51 2c 07 01 0c 01 00 00 00 01 02 03 04 00 00 00 06 00",
        "51 2c 07 00 00 00 00 00 00 00 00 00 00 00 00 05"},
       {}},
      {"ProfileResetAll", "1", "<profile_function>0</profile_function>", {"50 40 00 00 01"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventResetAllProfiles\"}"}},
      {"ProfileResetCurrent", "1", "<profile_function>1</profile_function>", {"50 40 00 00 00"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventResetCurrentProfile\"}"}},
      {"ProfileIndexUnusedBesideReset", "1",
       "<profile_function>1</profile_function><profile_index>-1</profile_index>",
       {"50 40 00 00 00"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventResetCurrentProfile\"}"}},
      {"ProfileTwoSendsNoRequest", "1", "<profile_function>2</profile_function>", {"50 61"}, {}},
      {"ProfileSave", "1", "<profile_function>3</profile_function>", {"50 55"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSaveCurrentProfile\"}"}},
      {"ProfileSetCurrent", "1",
       "<profile_function>4</profile_function><profile_index>3</profile_index>",
       {"51 00 00 00 03"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentProfile\",\"current_profile\":3}"}},
      {"LeverMode", "202", "<lever_index>2</lever_index>", {"71 02 00 00 02"},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetCurrentLever\",\"current_lever\":2}"}},
      {"GamingMode", "7", "<gaming_altf4>1</gaming_altf4><gaming_alttab>0</gaming_alttab>", {},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetGamingMode\",\"disable_cmd_Q\":1}"}},
      {"GamingModeBoth", "7", "<gaming_altf4>0</gaming_altf4><gaming_alttab>1</gaming_alttab>", {},
       {"POST /device/keyevent/SN1 {\"type\":\"KeyEventSetGamingMode\",\"disable_cmd_tab\":1}"}},
      {"KeyChange", "0",
       "<button_number>2</button_number>"
       "<button_count_1 key=\"5\"><button_function>1</button_function><source_key>258</source_key>"
       "<target_key_1>a&amp;b</target_key_1></button_count_1>"
       "<button_count_12><button_function>3</button_function><source_key>4</source_key>"
       "<target_key_1> 65</target_key_1></button_count_12>",
       {},
       {"POST /device/keyevent {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"buttons\":["
        "{\"button_function\":1,\"source_key\":258,\"target_key_1\":\"a&b\",\"target_key_2\":0,"
        "\"target_key_3\":0},{\"button_function\":3,\"source_key\":4,\"target_key_1\":\" 65\","
        "\"target_key_2\":0,\"target_key_3\":0}]}"}},
      {"KeyChangeWithoutButtons", "0", "<button_number>0</button_number>", {},
       {"POST /device/keyevent {\"product_id\":\"6787\",\"serial_number\":\"SN1\",\"buttons\":null}"}},
  };
  return cases;
}

// GoogleTest finds this by the argument's type when it prints a parameter; without it a failure
// would show the raw bytes of the row.
void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class KeyboardSuccessTest : public KeyboardLibraryTest,
                            public ::testing::WithParamInterface<SuccessCase> {};

// Reports and other requests are compared as two separate lists, so the order between a report and
// the profile request beside it is not checked here.
TEST_P(KeyboardSuccessTest, SendsExactReportsAndAnswersTrue) {
  const SuccessCase& c = GetParam();
  auto outcome = Run(Command(c.key, c.params));
  EXPECT_EQ(outcome.status, 0);
  // Comparing against an optional makes an absent reply a plain failure instead of a dereference
  // of nothing.
  EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  // The lists must match in full, so an extra report or a wrong order fails as well as a wrong
  // byte.
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex(c.reports));
  EXPECT_EQ(OtherRequests(fake_), c.other);
}

INSTANTIATE_TEST_SUITE_P(Commands, KeyboardSuccessTest, ::testing::ValuesIn(SuccessCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A value a setter writes into a one-byte field (a nibble for singlemulti): the edges of its
// range go out exactly, anything outside is refused with status 1 before any report is sent.
struct RangedField {
  // Names the test in both suites that use this table, under the same rule as the names of
  // SuccessCase.
  const char* name;
  std::string key;
  std::string params;  // "{}" stands for the value
  // Both ends belong to the range; the refusal test starts one step outside them.
  int64_t lo, hi;
  std::vector<std::string> low, high;  // reports at lo and at hi; both empty: not sent here
};

// Effect 0 at speed 0, which gives the reports below their common head 51 2c 00 00 ff. The rows
// wrap it in std::string because two character pointers cannot be joined with a plus sign.
constexpr const char* kEffectTwoColours = "<effect_id>0</effect_id><speed>0</speed>";
// An effect other than off is refused when it has no pattern element, so even rows that test
// another field need this empty one.
constexpr const char* kPlainPattern = "<pattern key=\"-1\"></pattern>";

// Each row varies one field and leaves the others at values that are accepted, so a refusal can
// only come from that field. EffectSingleMulti stops at 15 because the value fills the upper half
// of its byte: 15 goes out as f0. For effects of several reports the value shows in the first one,
// and the rest are listed because the comparison takes them all.
const std::vector<RangedField>& RangedFields() {
  static const std::vector<RangedField> cases = {
      {"LogoLed", "16", "<mode>{}</mode>", 0, 255, {"51 0a 00 00 00"}, {"51 0a 00 00 ff"}},
      {"PollingRate", "18", "<polling_rate>{}</polling_rate>", 0, 255, {"51 31 00 00 00"},
       {"51 31 00 00 ff"}},
      {"BluetoothHostLed", "19", "<ble_host_led>{}</ble_host_led>", 0, 255, {"51 41 00 00 00"},
       {"51 41 00 00 ff"}},
      {"DemoMode", "23", "<demo_mode>{}</demo_mode>", 0, 255, {"51 42 00 00 00"},
       {"51 42 00 00 ff"}},
      {"PowerIdle", "15", "<idle_mode>{}</idle_mode>", 0, 255, {"51 38 00 00 00"},
       {"51 38 00 00 ff"}},
      {"PowerSaving", "15", "<power_saving>{}</power_saving>", 0, 255, {"51 39 00 00 00"},
       {"51 39 00 00 ff"}},
      {"PowerLow", "15", "<low_power_mode>{}</low_power_mode>", 0, 255, {"51 3a 00 00 00"},
       {"51 3a 00 00 ff"}},
      {"ProfileIndex", "1", "<profile_function>4</profile_function><profile_index>{}</profile_index>",
       0, 255, {"51 00 00 00 00"}, {"51 00 00 00 ff"}},
      {"LeverSwitchIndex", "200", "<lever_index>{}</lever_index><switch>1</switch>", 0, 255,
       {"71 00 00 00 00 01"}, {"71 00 00 00 ff 01"}},
      {"LeverSwitchValue", "200", "<lever_index>2</lever_index><switch>{}</switch>", 0, 255,
       {"71 00 00 00 02 00"}, {"71 00 00 00 02 ff"}},
      {"LeverMode", "202", "<lever_index>{}</lever_index>", 0, 255, {"71 02 00 00 00"},
       {"71 02 00 00 ff"}},
      {"OledAnimation", "100", "<preload_animation>{}</preload_animation>", 0, 255,
       {"61 00 00 00 00"}, {"61 00 00 00 ff"}},
      {"OledBrightness", "104", "<brightness>{}</brightness>", 0, 255, {"68 00 00 00 00"},
       {"68 00 00 00 ff"}},
      {"OledOpenStatus", "105", "<switch>{}</switch>", 0, 255, {"69 00 00 00 00"},
       {"69 00 00 00 ff"}},
      {"AmoledSwitchItem", "110", "<amoled_index>{}</amoled_index><switch>1</switch>", 0, 255,
       {"6a 00 00 00 00 01"}, {"6a 00 00 00 ff 01"}},
      {"AmoledSwitchValue", "110", "<amoled_index>3</amoled_index><switch>{}</switch>", 0, 255,
       {"6a 00 00 00 03 00"}, {"6a 00 00 00 03 ff"}},
      {"AmoledMode", "111", "<amoled_index>{}</amoled_index>", 0, 255, {"6a 01 00 00 00"},
       {"6a 01 00 00 ff"}},
      {"KpmSwitch", "112", "<kpm_switch>{}</kpm_switch>", 0, 255, {"6b 00 00 00 00"},
       {"6b 00 00 00 ff"}},
      {"BannerIndex", "102", "<banner_index>{}</banner_index><font_content>a</font_content>", 0,
       255, {}, {}},
      {"BannerDirection", "102", "<direction>{}</direction><font_content>a</font_content>", 0, 255,
       {}, {}},
      {"EffectBrightness", "2", std::string(kEffectTwoColours) + "<brightness>{}</brightness>" +
       kPlainPattern, 0, 255, {"51 2c 00 00 ff 00"}, {"51 2c 00 00 ff ff"}},
      {"EffectSingleMulti", "2", std::string(kEffectTwoColours) + "<singlemulti>{}</singlemulti>" +
       kPlainPattern, 0, 15, {"51 2c 00 00 ff 00 00"}, {"51 2c 00 00 ff 00 f0"}},
      {"EffectDirection", "2", std::string(kEffectTwoColours) + "<direction>{}</direction>" +
       kPlainPattern, 0, 255, {"51 2c 00 00 ff 00 00 00"}, {"51 2c 00 00 ff 00 00 ff"}},
      {"EffectWidth", "2", std::string(kEffectTwoColours) + "<width>{}</width>" + kPlainPattern, 0,
       255, {"51 2c 00 00 ff 00 00 00 00"}, {"51 2c 00 00 ff 00 00 00 ff"}},
      {"EffectColour", "2", std::string(kEffectTwoColours) +
       "<pattern key=\"-1\"><color_count_1><color_g>{}</color_g></color_count_1></pattern>", 0, 255,
       {"51 2c 00 00 ff"}, {"51 2c 00 00 ff 00 00 00 00 00 ff"}},
      {"EffectBackground", "2", std::string(kEffectTwoColours) +
       "<backgroundcolor_b>{}</backgroundcolor_b>" + kPlainPattern, 0, 255, {"51 2c 00 00 ff"},
       {"51 2c 00 00 ff 00 00 00 00 00 00 00 00 00 00 00 00 ff"}},
      {"EffectSeparateNumber", "2",
       "<effect_id>4</effect_id><pattern key=\"1\"><separate_number>{}</separate_number></pattern>",
       0, 255, {"51 2c 04 02 23", "51 2c 04 01", "51 2c 04 00"},
       {"51 2c 04 02 23 00 00 00 00 ff", "51 2c 04 01", "51 2c 04 00"}},
      {"EffectSeparateLocation", "2",
       "<effect_id>4</effect_id><pattern key=\"1\"><separate_count_1>"
       "<separate_location>{}</separate_location></separate_count_1></pattern>",
       0, 255, {"51 2c 04 02 23", "51 2c 04 01", "51 2c 04 00"},
       {"51 2c 04 02 23 00 00 00 00 00 ff", "51 2c 04 01", "51 2c 04 00"}},
      {"EffectSeparateColour", "2",
       "<effect_id>7</effect_id><pattern key=\"1\"><separate_count_1>"
       "<color_separate_b>{}</color_separate_b></separate_count_1></pattern>",
       0, 255, {"51 2c 07 01 0c", "51 2c 07 00"},
       {"51 2c 07 01 0c 00 00 00 00 00 00 ff", "51 2c 07 00"}},
  };
  return cases;
}

// Takes the text by value and edits its own copy, so the shared table stays unchanged. The
// placeholder must be present: without it find gives npos and replace throws std::out_of_range.
// Only the first placeholder is filled.
std::string WithValue(std::string params, int64_t value) {
  return params.replace(params.find("{}"), 2, std::to_string(value));
}

void PrintTo(const RangedField& c, std::ostream* os) { *os << c.name; }

class KeyboardRangedFieldTest : public KeyboardLibraryTest,
                                public ::testing::WithParamInterface<RangedField> {};

TEST_P(KeyboardRangedFieldTest, RefusesValuesOutsideTheFieldWithoutSending) {
  const RangedField& c = GetParam();
  // For one-byte fields the first two values repeat as -1 and 256; for singlemulti, 16 adds a
  // value that fits a byte but not the field. The 64-bit extremes catch a value cut down before it
  // is checked: the low byte of the largest is ff and that of the smallest is 00, both of which
  // would look valid.
  for (int64_t value : {c.lo - 1, c.hi + 1, int64_t{-1}, int64_t{256},
                        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto outcome = Run(Command(c.key, WithValue(c.params, value)));
    EXPECT_EQ(outcome.status, 1) << value;
    // A refused command gives no reply at all, not a reply of false.
    EXPECT_EQ(outcome.reply, std::nullopt) << value;
  }
  // Checked once after the loop, so it covers all six values. For effects it also shows that the
  // fields are checked before the first of several reports leaves.
  EXPECT_TRUE(fake_.Requests().empty());
}

// The rows whose edges are single settings (the banner's are uploads, covered with the display).
std::vector<RangedField> SettingFields() {
  std::vector<RangedField> rows;
  for (const auto& c : RangedFields()) {
    // An empty low list marks a row without expected reports. Such rows still take part in the
    // refusal test, which uses the full table.
    if (!c.low.empty()) rows.push_back(c);
  }
  return rows;
}

// A suite of its own, because it runs over fewer rows than the refusal test and each instantiation
// applies to a whole suite.
class KeyboardFieldEdgeTest : public KeyboardLibraryTest,
                              public ::testing::WithParamInterface<RangedField> {};

TEST_P(KeyboardFieldEdgeTest, SendsTheEdgesOfTheRangeExactly) {
  const RangedField& c = GetParam();
  // Pairs each edge with its reports, for polling_rate 0 with 51 31 00 00 00 and 255 with 51 31 00
  // 00 ff.
  for (const auto& [value, reports] : {std::pair{c.lo, c.low}, std::pair{c.hi, c.high}}) {
    // Drops what the lower edge sent, so that the upper edge is compared with its own reports
    // only.
    fake_.Clear();
    auto outcome = Run(Command(c.key, WithValue(c.params, value)));
    EXPECT_EQ(outcome.status, 0) << value;
    EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex(reports)) << value;
  }
}

// The full table, including the banner rows, since a refusal needs no expected reports.
INSTANTIATE_TEST_SUITE_P(Setters, KeyboardRangedFieldTest, ::testing::ValuesIn(RangedFields()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Setters, KeyboardFieldEdgeTest, ::testing::ValuesIn(SettingFields()),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the whole JSON body of a send. The serial number is written with an entity in the XML and
// must arrive as a plain ampersand. The 64 bytes of the report take 88 base64 characters, padding
// included, and a single command adds no field for a list.
TEST_F(KeyboardLibraryTest, SendBodyCarriesProductSerialAndBase64Report) {
  auto outcome = Run(Command("18", "<polling_rate>3</polling_rate>", "A&amp;B", "6787"));
  ASSERT_EQ(outcome.status, 0);
  auto requests = fake_.Requests();
  // Stops the test here if the count is wrong, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/device/send");
  EXPECT_EQ(requests[0].body,
            "{\"product_id\":\"6787\",\"serial_number\":\"A&B\",\"command\":"
            "\"UTEAAAMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\"}");
}

// The slash, question mark and space become %2F, %3F and %20. Unescaped, the slash would add a
// path segment and the question mark would start a query, so the request would go to another
// route.
TEST_F(KeyboardLibraryTest, ProfileRequestPathEscapesTheSerialNumber) {
  auto outcome = Run(Command("202", "<lever_index>1</lever_index>", "a/b?c d"));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(OtherRequests(fake_),
            std::vector<std::string>{"POST /device/keyevent/a%2Fb%3Fc%20d "
                                     "{\"type\":\"KeyEventSetCurrentLever\",\"current_lever\":1}"});
}

// Holds the whole command, not only a function's parameters, so that a row can be malformed XML,
// have another top element or be empty.
struct FailureCase {
  const char* name;
  std::string command;
};

// Function keys are matched as text, so 07 is not 7. A number that cannot be read fails the
// command even in a field the function does not use, as gaming_fan 1.5 does beside a good polling
// rate. That is stricter than the range check: the success table accepts low_power_mode 256 when
// idle_mode is sent in its place.
const std::vector<FailureCase>& NothingSentCases() {
  static const std::vector<FailureCase> cases = {
      {"UnknownKey", Command("99", "")},
      {"UnknownKeyThree", Command("3", "")},
      {"KeyWithLeadingZero", Command("07", "")},
      {"DisplayKeyNotInThisTable", Command("108", "")},
      {"MalformedXml", "<root><device_type key=\"2\"><device key=\"6787\"><sn>SN1</sn>"},
      {"NotXml", "polling_rate=3"},
      {"TopElementNotRoot", "<command><device_type key=\"2\"><device key=\"6787\"><sn>SN1</sn>"
                            "<function key=\"18\"><polling_rate>3</polling_rate></function>"
                            "</device></device_type></command>"},
      {"BadNumber", Command("18", "<polling_rate>x</polling_rate>")},
      {"BadNumberInUnusedField", Command("18", "<polling_rate>3</polling_rate><gaming_fan>1.5</gaming_fan>")},
      {"BadFlag", Command("4", "<hw_info_switch>yes</hw_info_switch>")},
      {"UnknownEntity", Command("18", "<polling_rate>&three;</polling_rate>")},
      {"ProfileFunctionFive", Command("1", "<profile_function>5</profile_function>")},
      {"PowerModeWithoutField", Command("15", "<mode>1</mode>")},
      {"EffectIdTen", Command("2", "<effect_id>10</effect_id><pattern key=\"-1\"></pattern>")},
      {"EffectSpeedThree", Command("2", "<effect_id>3</effect_id><speed>3</speed><pattern key=\"-1\"></pattern>")},
      {"EffectUnknownPattern", Command("2", "<effect_id>3</effect_id><pattern key=\"2\"></pattern>")},
      {"EffectWithoutPattern", Command("2", "<effect_id>3</effect_id>")},
      {"EffectSeparatePatternOtherId", Command("2", "<effect_id>2</effect_id><pattern key=\"1\"></pattern>")},
      {"EffectBadColour", Command("2", "<effect_id>1</effect_id><pattern key=\"-1\"><color_count_1><color_r>red</color_r></color_count_1></pattern>")},
      {"KeyChangeBadButton", Command("0", "<button_count_1><source_key>k</source_key></button_count_1>")},
      {"EmptyCommand", ""},
  };
  return cases;
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KeyboardNothingSentTest : public KeyboardLibraryTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KeyboardNothingSentTest, FailsWithStatusOneAndSendsNothing) {
  auto outcome = Run(GetParam().command);
  EXPECT_EQ(outcome.status, 1);
  // Looks at all requests, not only reports, so a refused command must not leave a profile or key
  // request behind either.
  EXPECT_TRUE(fake_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, KeyboardNothingSentTest, ::testing::ValuesIn(NothingSentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The scripted answer ff aa applies to reports that start with 51 31. The report itself was
// delivered, so it is recorded as sent although the command fails.
TEST_F(KeyboardLibraryTest, DeviceFailureAnswerFailsTheCommand) {
  fake_.ScriptReply(FromHex("51 31"), Report("ff aa"));
  EXPECT_EQ(Run(Command("18", "<polling_rate>3</polling_rate>")).status, 1);
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex({"51 31 00 00 03"}));
}

// Tries replies of two, one and no bytes. The first repeats the start of the report, which shows
// that a matching head is not enough when the length is short. Three different commands keep the
// scripted prefixes apart.
TEST_F(KeyboardLibraryTest, ReplyShorterThanAReportFailsTheCommand) {
  fake_.ScriptReply(FromHex("51 31"), FromHex("51 31"));
  EXPECT_EQ(Run(Command("18", "<polling_rate>3</polling_rate>")).status, 1);
  fake_.ScriptReply(FromHex("51 41"), FromHex("ff"));
  EXPECT_EQ(Run(Command("19", "<ble_host_led>1</ble_host_led>")).status, 1);
  fake_.ScriptReply(FromHex("51 42"), {});
  EXPECT_EQ(Run(Command("23", "<demo_mode>1</demo_mode>")).status, 1);
}

// Here the service answers with an HTTP error in place of a device reply, and the host sees the
// same status 1.
TEST_F(KeyboardLibraryTest, ServiceErrorFailsTheCommand) {
  fake_.ScriptStatus(FromHex("51 0a"), 500, "{\"error\":\"failed to send command\"}");
  EXPECT_EQ(Run(Command("16", "<mode>1</mode>")).status, 1);
}

TEST_F(KeyboardLibraryTest, NoServiceListeningFailsTheCommand) {
  int port = 0;
  {
    // This service exists only to obtain a port. It is destroyed at the closing brace, before the
    // command runs, so the port is one that was just given up.
    FakeDeviceService gone;
    port = gone.port();
  }
  // Replaces the port SetUp wrote. The fixture's own service is still running, but the library
  // must follow the file and so finds no listener.
  WritePortToConfig(TestConfigPath(), port);
  EXPECT_EQ(Run(Command("18", "<polling_rate>3</polling_rate>")).status, 1);
}

// The report goes first and the profile request follows only when the device accepted it.
// Otherwise the service would be told of a profile or lever change that the keyboard refused.
TEST_F(KeyboardLibraryTest, FailedProfileReportSendsNoProfileRequest) {
  fake_.ScriptReply(FromHex("51 00"), Report("ff aa"));
  EXPECT_EQ(Run(Command("1", "<profile_function>4</profile_function><profile_index>2</profile_index>")).status, 1);
  fake_.ScriptReply(FromHex("71 02"), Report("ff aa"));
  EXPECT_EQ(Run(Command("202", "<lever_index>1</lever_index>")).status, 1);
  // Both reports were sent, so the missing requests below come from the failed answers and not
  // from a command that was refused early.
  EXPECT_EQ(HexAll(fake_.SentReports()), ReportsHex({"51 00 00 00 02", "71 02 00 00 01"}));
  EXPECT_TRUE(OtherRequests(fake_).empty());
}

// The opposite case to a failed report: once the device's part is done, a refused profile request
// does not change the answer. Key 7 sends no report at all, so it answers true even though its
// only request failed.
TEST_F(KeyboardLibraryTest, ProfileAndGamingRequestFailuresStillAnswerTrue) {
  // The route includes the serial number SN1, the default of Command, so all three commands below
  // meet this answer.
  fake_.SetRoute("POST", "/device/keyevent/SN1", 400, "{\"error\":\"bad request\"}");
  for (const auto& cmd : {Command("7", "<gaming_altf4>1</gaming_altf4>"),
                          Command("1", "<profile_function>3</profile_function>"),
                          Command("202", "<lever_index>1</lever_index>")}) {
    auto outcome = Run(cmd);
    EXPECT_EQ(outcome.status, 0) << cmd;
    EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  }
}

// For a key change the request is the whole command, so its failure counts, unlike that of a
// profile request. Its path carries no serial number, since that travels in the body.
TEST_F(KeyboardLibraryTest, KeyChangeFailsWhenTheServiceRefuses) {
  fake_.SetRoute("POST", "/device/keyevent", 500, "{\"error\":\"x\"}");
  EXPECT_EQ(Run(Command("0", "<button_count_1><source_key>1</source_key></button_count_1>")).status, 1);
}

// The prefix includes byte 3, the number of reports still to come, so only the second report of
// the effect gets the failing answer. The first must pass, and the last, with 00 there, must not
// be sent.
TEST_F(KeyboardLibraryTest, EffectStopsAtTheFirstFailingReport) {
  fake_.ScriptReply(FromHex("51 2c 05 01"), Report("ff aa"));
  auto outcome = Run(Command("2", "<effect_id>5</effect_id><pattern key=\"1\"></pattern>"));
  EXPECT_EQ(outcome.status, 1);
  auto sent = fake_.SentReports();
  // The count is asserted first because the next lines index both reports.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][3], 0x02);
  EXPECT_EQ(sent[1][3], 0x01);
}

// Mixes effects of three reports with commands of one report, on four threads at once.
TEST_F(KeyboardLibraryTest, ConcurrentCommandsNeverOverlapTheirExchanges) {
  // The delay keeps each send open for a while, so that exchanges which are not serialised would
  // overlap and be counted.
  fake_.SetSendDelay(std::chrono::milliseconds(5));
  const std::string effect = Command("2", "<effect_id>4</effect_id><pattern key=\"1\"></pattern>");
  const std::string rate = Command("18", "<polling_rate>1</polling_rate>");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing its own. Odd threads
    // send the effect and even ones the polling rate.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // Failures are counted in an atomic and checked after the join, which leaves the
        // assertions to the main thread.
        if (Run(t % 2 ? effect : rate).status != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Two effect threads send three commands of three reports each, 18 in all, and two polling
  // threads send three single reports, 6 in all, so 24 are expected.
  EXPECT_EQ(fake_.SentReports().size(), 2u * 3u * 3u + 2u * 3u);
  EXPECT_EQ(fake_.MaxConcurrentSends(), 1);
}

// Uses key 4, which succeeds without any request when the pointers are valid, so status 1 can only
// come from the null argument.
TEST_F(KeyboardLibraryTest, NullOutputPointersGiveStatusOne) {
  char* response = nullptr;
  size_t length = 0;
  const std::string cmd = Command("4", "");
  EXPECT_EQ(KeyboardLibrary().post(cmd.c_str(), nullptr, &length), 1);
  EXPECT_EQ(KeyboardLibrary().post(cmd.c_str(), &response, nullptr), 1);
  EXPECT_EQ(KeyboardLibrary().post(nullptr, &response, &length), 1);
  // The failed calls, including the two that were given this pointer, must leave it as it was.
  EXPECT_EQ(response, nullptr);
}

TEST_F(KeyboardLibraryTest, ReplyBufferIsTrueFollowedByZero) {
  char* response = nullptr;
  size_t length = 0;
  const std::string cmd = Command("4", "");
  ASSERT_EQ(KeyboardLibrary().post(cmd.c_str(), &response, &length), 0);
  // The length leaves out the closing zero, so a host may use the buffer either by length or as a
  // C string.
  ASSERT_EQ(length, 4u);
  // Reads five bytes, one past the reported length, to see the zero. The expected string needs its
  // length given, or it would end before the embedded zero.
  EXPECT_EQ(std::string(response, 5), std::string("true\0", 5));
  // The reply belongs to the caller, who releases it with free.
  free(response);
}

// Two commands are refused for their shape alone, since key 4 ignores what is inside its element.
// The third, with 600 spaces, shows that plain padding is accepted and that the library still
// works after the refusals.
TEST_F(KeyboardLibraryTest, OversizedOrDeeplyNestedCommandsAreRefused) {
  std::string spaced = Command("4", std::string(600, ' '));
  std::string nested;
  // Two hundred open levels go past the depth the reader accepts; the elements are closed
  // properly, so the XML is well formed and depth is the only reason to refuse it.
  for (int i = 0; i < 200; ++i) nested += "<a>";
  for (int i = 0; i < 200; ++i) nested += "</a>";
  EXPECT_EQ(Run(Command("4", nested)).status, 1);
  // Five MiB in one element is over the reader's limit of about four, with no nesting to blame.
  std::string huge = Command("4", "<file_name>" + std::string(5 * 1024 * 1024, 'x') + "</file_name>");
  EXPECT_EQ(Run(huge).status, 1);
  EXPECT_EQ(Run(spaced).status, 0);
}

}  // namespace
}  // namespace vesk::testing
