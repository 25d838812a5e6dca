// End to end: picture uploads from the keyboard library through the real device service to
// simulated keyboards with a grey (6787) and a colour (6975) display; the simulator's write log
// shows the exact reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "picture_files.h"
#include "test_home.h"
#include "tests/support/process.h"
#include "tests/support/wait_for.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using qyx::testing::Process;
using qyx::testing::RunProcess;
using qyx::testing::WaitFor;

json ReadJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return json();
  return json::parse(in, nullptr, false);
}

std::string Serial(std::mt19937_64& rng) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010llu",
                static_cast<unsigned long long>(rng() % 10000000000ULL));
  return std::string("KB") + digits;
}

class OledEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(TestHome()) / "oled-e2e";
    fs::create_directories(home_ / "data");
    socket_ = (home_ / "devsim.sock").string();
    std::mt19937_64 rng(std::random_device{}());
    grey_serial_ = Serial(rng);
    colour_serial_ = Serial(rng);
    {
      std::ofstream scenario(home_ / "scenario.json");
      scenario << json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", grey_serial_}},
                               {{"preset", "keyboard"}, {"pid", 6975}, {"serial", colour_serial_}}})
                      .dump();
    }
    env_ = {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
            "PATH=/usr/bin:/bin", "VESK_DEVICE_SIMULATOR=" + socket_};
    auto devsim = Process::Start({ArtefactPath("VESK_DEVSIM"), "--control", socket_, "--scenario",
                                  (home_ / "scenario.json").string()},
                                 env_);
    ASSERT_TRUE(devsim.has_value());
    devsim_.emplace(std::move(*devsim));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket_); }, std::chrono::seconds(10)));
    auto service = Process::Start({ArtefactPath("VESK_QYX_SERVICE")}, env_);
    ASSERT_TRUE(service.has_value());
    service_.emplace(std::move(*service));
    const fs::path config = home_ / "data" / "VESK" / "config.json";
    std::string last_list;
    ASSERT_TRUE(WaitFor(
        [&] {
          json c = ReadJson(config);
          if (!c.is_object() || !c.contains("port") || !c["port"].is_number()) return false;
          httplib::Client client("127.0.0.1", c["port"].get<int>());
          auto res = client.Get("/device/list");
          if (res) last_list = res->body;
          return res && res->status == 200 && res->body.find(grey_serial_) != std::string::npos &&
                 res->body.find(colour_serial_) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << "the service never listed the simulated keyboards: " << last_list;
  }

  void TearDown() override {
    service_.reset();
    devsim_.reset();
  }

  std::string Post(const std::string& pid, const std::string& serial, const std::string& params) {
    const std::string command = "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" +
                                serial + "</sn><function key=\"101\">" + params +
                                "</function></device></device_type></root>";
    return RunProcess({ArtefactPath("VESK_SDK_PROBE"), ArtefactPath("VESK_KEYBOARD_SDK"), command},
                      env_)
        .out;
  }

  // The display reports written since the last call, in order, as hex.
  std::vector<std::string> DisplayWrites() {
    auto writes = RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket_,
                              "{\"cmd\":\"writes\"}"},
                             env_);
    RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket_,
                "{\"cmd\":\"clear_writes\"}"},
               env_);
    json answer = json::parse(writes.out, nullptr, false);
    std::vector<std::string> out;
    if (!answer.is_object()) return out;
    for (const auto& w : answer.value("writes", json::array())) {
      Bytes data = FromHex(w.value("data", ""));
      // hid_write takes a report id first; 0 on the unnumbered control interface.
      if (data.size() == 65 && data[0] == 0) data.erase(data.begin());
      if (!data.empty() && data[0] == 0x61) out.push_back(Hex(data));
    }
    return out;
  }

  fs::path home_;
  std::string socket_, grey_serial_, colour_serial_;
  std::vector<std::string> env_;
  std::optional<Process> devsim_, service_;
};

TEST_F(OledEndToEndTest, PictureUploadsReachTheSimulatedDisplays) {
  const std::string grey = WriteTestFile("e2e-wb.png", PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}}));
  const std::string colour = WriteTestFile(
      "e2e-rgbw.png",
      PngFile(2, 2, {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}));
  DisplayWrites();

  EXPECT_EQ(Post("6787", grey_serial_, "<custom_animation_path>" + grey + "</custom_animation_path>"),
            "status=0\nreply=true\n");
  EXPECT_EQ(DisplayWrites(), (std::vector<std::string>{Hex(Report("61 01 00 00 01 00")),
                                                       Hex(Report("61 02 00 00 01 00 e8 03 0f")),
                                                       Hex(Report("61 03 00 00"))}));

  EXPECT_EQ(Post("6975", colour_serial_, "<custom_animation_path>" + colour + "</custom_animation_path>"),
            "status=0\nreply=true\n");
  EXPECT_EQ(DisplayWrites(),
            (std::vector<std::string>{Hex(Report("61 01 00 00 01 00 00 00")),
                                      Hex(Report("61 02 00 00 00 00 01 00 e8 03 1f 00 00 f8 ff ff e0 07")),
                                      Hex(Report("61 03 00 00"))}));

  EXPECT_EQ(Post("6975", colour_serial_, "<uploaded>1</uploaded><custom_animation_path>x</custom_animation_path>"),
            "status=0\nreply=true\n");
  EXPECT_EQ(DisplayWrites(), std::vector<std::string>{Hex(Report("61 03 00 00"))});
}

}  // namespace
}  // namespace vesk::testing
