// End to end: picture uploads from the keyboard library through the real device service to
// simulated keyboards with a grey (6787) and a colour (6975) display; the simulator's write log
// shows the exact reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "picture_files.h"
#include "simulated_service.h"

namespace vesk::testing {
namespace {

using nlohmann::json;

// Uploads small PNG files through the keyboard library to two simulated keyboards and compares the
// exact reports that arrive. SetUp starts the service with a random serial for each device; Post
// sends one XML command for a model and serial through Probe, and DisplayWrites reads the
// simulator's log, keeps the reports starting with 61 and clears it. Uploads and log reads must
// alternate, because the log is shared and a skipped read would mix one upload into the next.
class OledEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grey_serial_ = RandomSerial("KB");
    colour_serial_ = RandomSerial("KB");
    ASSERT_TRUE(sim_.Start("oled-e2e",
                           json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", grey_serial_}},
                                        {{"preset", "keyboard"}, {"pid", 6975}, {"serial", colour_serial_}}}),
                           {grey_serial_, colour_serial_}));
  }

  std::string Post(const std::string& pid, const std::string& serial, const std::string& params) {
    const std::string command = "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" +
                                serial + "</sn><function key=\"101\">" + params +
                                "</function></device></device_type></root>";
    return sim_.Probe("VESK_KEYBOARD_SDK", command);
  }

  // The display reports written since the last call, in order, as hex.
  std::vector<std::string> DisplayWrites() {
    std::vector<std::string> out;
    for (const auto& report : sim_.WrittenReports()) {
      if (report.rfind("61", 0) == 0) out.push_back(report);
    }
    sim_.Ctl("{\"cmd\":\"clear_writes\"}");
    return out;
  }

  SimulatedService sim_;
  std::string grey_serial_, colour_serial_;
};

TEST_F(OledEndToEndTest, PictureUploadsReachTheSimulatedDisplays) {
  const std::string grey = WriteTestFile("e2e-wb.png", PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}}));
  const std::string colour = WriteTestFile(
      "e2e-rgbw.png",
      PngFile(2, 2, {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}));
  // Discards anything logged before the first upload, so the comparison below starts from an empty
  // log.
  DisplayWrites();

  EXPECT_EQ(Post("6787", grey_serial_, "<custom_animation_path>" + grey + "</custom_animation_path>"),
            "status=0\nreply=true\n");
  // One data report, so the start report carries the count 01 00 and the data report the number 00
  // 00. Its payload is one frame (01 00), 1000 ms (e8 03) and one byte with white in the low
  // nibble and black in the high one.
  EXPECT_EQ(DisplayWrites(), (std::vector<std::string>{Hex(Report("61 01 00 00 01 00")),
                                                       Hex(Report("61 02 00 00 01 00 e8 03 0f")),
                                                       Hex(Report("61 03 00 00"))}));

  EXPECT_EQ(Post("6975", colour_serial_, "<custom_animation_path>" + colour + "</custom_animation_path>"),
            "status=0\nreply=true\n");
  // The colour model uses four bytes for the count and for the report number, where the grey one
  // uses two.
  EXPECT_EQ(DisplayWrites(),
            (std::vector<std::string>{Hex(Report("61 01 00 00 01 00 00 00")),
                                      Hex(Report("61 02 00 00 00 00 01 00 e8 03 1f 00 00 f8 ff ff e0 07")),
                                      Hex(Report("61 03 00 00"))}));

  // The path is just x, yet the command succeeds: with uploaded set to 1, the end report alone is
  // sent.
  EXPECT_EQ(Post("6975", colour_serial_, "<uploaded>1</uploaded><custom_animation_path>x</custom_animation_path>"),
            "status=0\nreply=true\n");
  EXPECT_EQ(DisplayWrites(), std::vector<std::string>{Hex(Report("61 03 00 00"))});
}

}  // namespace
}  // namespace vesk::testing
