// End to end: a C host loads an SDK library and posts commands; the real device service delivers
// the reports to a simulated keyboard or mouse, whose write log shows the exact bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "simulated_service.h"

namespace vesk::testing {
namespace {

using nlohmann::json;

// Follows one lighting effect from the command text to the bytes written to the device. The
// keyboard library, the service and the simulated device all take part, so a fault in any of them
// fails the test.
TEST(EndToEndTest, LightingCommandReachesTheSimulatedKeyboard) {
  const std::string serial = RandomSerial("KB");
  SimulatedService sim;
  // The scenario and the command must name the same pid and serial, 6787 and the random serial, or
  // the command has no device to reach.
  ASSERT_TRUE(sim.Start("e2e", json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}}}), {serial}));

  const std::string command =
      "<root><device_type key=\"2\"><device key=\"6787\"><sn>" + serial +
      "</sn><function key=\"2\"><effect_id>1</effect_id><speed>2</speed><brightness>4</brightness>"
      "<singlemulti>1</singlemulti><random>1</random><direction>0</direction><width>2</width>"
      "<backgroundcolor_r>0</backgroundcolor_r><backgroundcolor_g>0</backgroundcolor_g>"
      "<backgroundcolor_b>0</backgroundcolor_b><pattern key=\"-1\"><color_count_1><color_r>255"
      "</color_r><color_g>0</color_g><color_b>0</color_b></color_count_1><color_count_2><color_r>0"
      "</color_r><color_g>0</color_g><color_b>255</color_b></color_count_2></pattern></function>"
      "</device></device_type></root>";
  // The probe's output covers only the host's side, a zero status and the reply true. What reached
  // the device is checked separately below.
  EXPECT_EQ(sim.Probe("VESK_KEYBOARD_SDK", command), "status=0\nreply=true\n");

  // The effect id 1 is byte 2 and the speed 2 goes out as 2a. The brightness is 04, and
  // singlemulti 1 and random 1 share the byte 11. Then come direction 00, width 02, red, blue and
  // a black background.
  const std::string want = Hex(Report("51 2c 01 00 2a 04 11 00 02 ff 00 00 00 00 ff 00 00 00"));
  const auto writes = sim.WrittenReports();
  // The report may stand anywhere among the writes, so further writes do not fail the test. On
  // failure the whole log is printed.
  EXPECT_NE(std::find(writes.begin(), writes.end(), want), writes.end()) << sim.Ctl("{\"cmd\":\"writes\"}").out;
}

// Runs ten commands against one simulated mouse. The scripted rule answers reports starting 51 35,
// which the calibration step sends.
TEST(EndToEndTest, MouseReportsReachTheSimulatedMouse) {
  const std::string serial = RandomSerial("MS");
  // The mouse confirms a calibration with byte 6 = 1.
  const json scenario = json::array({{{"preset", "mouse"},
                                      {"pid", 6802},
                                      {"serial", serial},
                                      {"rules", json::array({{{"prefix", "5135"},
                                                              {"action", "reply"},
                                                              {"reply", Hex(Report("51 35 00 00 00 00 01"))}}})}}});
  SimulatedService sim;
  ASSERT_TRUE(sim.Start("e2e-mouse", scenario, {serial}));

  // One command and what it must write: the function key, the elements inside the function, and
  // the heads of the reports in order.
  struct Step {
    std::string key, params;
    std::vector<std::string> reports;
  };
  // DPI values go out low byte first: 800 is 0x0320, sent as 20 03, and 1600 is 0x0640, sent as 40
  // 06. Profile numbers count from one in the command and from zero in the report, so
  // profile_parameter 3 becomes 02. Brightness 4 in an area becomes 0x64.
  const std::vector<Step> steps = {
      {"4", "<timetosleep>5</timetosleep><lowpowertoshine>2</lowpowertoshine>", {"51 37 00 00 ff 00 14"}},
      {"3", "<calibration_function>0</calibration_function><calibration_material>15</calibration_material>"
            "<calibration_height>1</calibration_height>",
       {"51 35 00 00 0f 01 00 15 0c 30"}},
      {"2", "<area key=\"1\"><effect_id>3</effect_id><brightness>4</brightness><speed>2</speed>"
            "<color_count_1><color_r>255</color_r></color_count_1></area>",
       {"51 28 01 00 03 64 ff 00 00 00 00 02"}},
      {"1", "<profile_index>1</profile_index><dpi_number>2</dpi_number><dpi_1>800</dpi_1>"
            "<dpi_2>800,1600</dpi_2><color><dpi_1>255,0,0</dpi_1><dpi_2>0,0,255</dpi_2></color>"
            "<polling_rate>-1</polling_rate><button_response>-1</button_response>"
            "<angle_snapping>-1</angle_snapping><accelerate>-1</accelerate>"
            "<decelerate>-1</decelerate><angle_tuning>-1</angle_tuning>",
       {"50 02 00 00", "51 31 0a 00 02 00", "51 31 09 00 00 00", "51 31 00 00 20 03 ff 00 00",
        "51 31 0d 00 20 03 40 06 00 00 ff"}},
      {"5", "<profile_function>0</profile_function>", {"50 04"}},
      {"5", "<profile_function>1</profile_function>", {"50 05 00"}},
      {"5", "<profile_function>2</profile_function>", {"50 05 01"}},
      {"5", "<profile_function>3</profile_function>", {"50 03"}},
      {"5", "<profile_function>4</profile_function><profile_parameter>3</profile_parameter>", {"50 02 02"}},
      {"18", "", {"b0 00 00 00 52 45 53 45 54"}},
  };
  for (const auto& step : steps) {
    // The log is emptied before each step, since the comparison below takes the whole log and
    // would otherwise see the earlier steps' reports.
    sim.Ctl("{\"cmd\":\"clear_writes\"}");
    const std::string command = "<root><device_type><device key=\"6802\"><sn>" + serial +
                                "</sn><function key=\"" + step.key + "\">" + step.params +
                                "</function></device></device_type></root>";
    EXPECT_EQ(sim.Probe("VESK_MOUSE_SDK", command), "status=0\nreply=true\n") << step.key << " " << step.params;
    std::vector<std::string> want;
    for (const auto& r : step.reports) want.push_back(Hex(Report(r)));
    // Whole lists are compared, so a missing, extra or reordered report fails the step, unlike the
    // search in the keyboard test.
    EXPECT_EQ(sim.WrittenReports(), want) << step.key << " " << step.params;
  }
}

}  // namespace
}  // namespace vesk::testing
