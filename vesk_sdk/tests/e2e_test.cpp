// End to end: a C host loads an SDK library and posts commands; the real device service delivers
// the reports to a simulated keyboard or mouse, whose write log shows the exact bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "loaded_library.h"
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

TEST(EndToEndTest, LightingCommandReachesTheSimulatedKeyboard) {
  const fs::path home = fs::path(TestHome()) / "e2e";
  fs::create_directories(home / "data");
  const std::string socket = (home / "devsim.sock").string();
  // A serial of our own, so a service of a parallel test is never mistaken for ours.
  std::mt19937_64 rng(std::random_device{}());
  // The simulated keyboard reports 12 serial characters.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010llu",
                static_cast<unsigned long long>(rng() % 10000000000ULL));
  const std::string serial = std::string("KB") + digits;
  {
    std::ofstream scenario(home / "scenario.json");
    scenario << json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}}}).dump();
  }
  const std::vector<std::string> env{"HOME=" + home.string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "PATH=/usr/bin:/bin", "VESK_DEVICE_SIMULATOR=" + socket};
  auto devsim = Process::Start({ArtefactPath("VESK_DEVSIM"), "--control", socket, "--scenario",
                                 (home / "scenario.json").string()},
                                env);
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, std::chrono::seconds(10)));
  auto service = Process::Start({ArtefactPath("VESK_QYX_SERVICE")}, env);
  ASSERT_TRUE(service);

  const fs::path config = home / "data" / "VESK" / "config.json";
  int port = 0;
  std::string last_list;
  ASSERT_TRUE(WaitFor(
      [&] {
        json c = ReadJson(config);
        if (!c.is_object() || !c.contains("port") || !c["port"].is_number()) return false;
        port = c["port"].get<int>();
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/device/list");
        if (res) last_list = res->body;
        return res && res->status == 200 && res->body.find(serial) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "the service never listed the simulated keyboard: " << last_list;

  const std::string command =
      "<root><device_type key=\"2\"><device key=\"6787\"><sn>" + serial +
      "</sn><function key=\"2\"><effect_id>1</effect_id><speed>2</speed><brightness>4</brightness>"
      "<singlemulti>1</singlemulti><random>1</random><direction>0</direction><width>2</width>"
      "<backgroundcolor_r>0</backgroundcolor_r><backgroundcolor_g>0</backgroundcolor_g>"
      "<backgroundcolor_b>0</backgroundcolor_b><pattern key=\"-1\"><color_count_1><color_r>255"
      "</color_r><color_g>0</color_g><color_b>0</color_b></color_count_1><color_count_2><color_r>0"
      "</color_r><color_g>0</color_g><color_b>255</color_b></color_count_2></pattern></function>"
      "</device></device_type></root>";
  auto probe = RunProcess({ArtefactPath("VESK_SDK_PROBE"), ArtefactPath("VESK_KEYBOARD_SDK"), command},
                          env);
  EXPECT_EQ(probe.out, "status=0\nreply=true\n");

  const std::string want = Hex(Report("51 2c 01 00 2a 04 11 00 02 ff 00 00 00 00 ff 00 00 00"));
  auto writes = RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket,
                            "{\"cmd\":\"writes\"}"},
                           env);
  json answer = json::parse(writes.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << writes.out;
  bool found = false;
  for (const auto& w : answer.value("writes", json::array())) {
    Bytes data = FromHex(w.value("data", ""));
    // hid_write takes a report id first; 0 on the unnumbered control interface.
    if (data.size() == 65 && data[0] == 0) data.erase(data.begin());
    if (Hex(data) == want) found = true;
  }
  EXPECT_TRUE(found) << writes.out;
}

// The reports the simulator's devices were written, without hid_write's report-id byte.
std::vector<std::string> WrittenReports(const std::string& socket, const std::vector<std::string>& env) {
  auto writes = RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket,
                            "{\"cmd\":\"writes\"}"},
                           env);
  json answer = json::parse(writes.out, nullptr, false);
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  for (const auto& w : answer.value("writes", json::array())) {
    Bytes data = FromHex(w.value("data", ""));
    if (data.size() == 65 && data[0] == 0) data.erase(data.begin());
    out.push_back(Hex(data));
  }
  return out;
}

TEST(EndToEndTest, MouseReportsReachTheSimulatedMouse) {
  const fs::path home = fs::path(TestHome()) / "e2e-mouse";
  fs::create_directories(home / "data");
  const std::string socket = (home / "devsim.sock").string();
  std::mt19937_64 rng(std::random_device{}());
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010llu",
                static_cast<unsigned long long>(rng() % 10000000000ULL));
  const std::string serial = std::string("MS") + digits;
  {
    // The mouse confirms a calibration with byte 6 = 1.
    std::ofstream scenario(home / "scenario.json");
    scenario << json::array({{{"preset", "mouse"},
                              {"pid", 6802},
                              {"serial", serial},
                              {"rules", json::array({{{"prefix", "5135"},
                                                      {"action", "reply"},
                                                      {"reply", Hex(Report("51 35 00 00 00 00 01"))}}})}}})
                    .dump();
  }
  const std::vector<std::string> env{"HOME=" + home.string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "PATH=/usr/bin:/bin", "VESK_DEVICE_SIMULATOR=" + socket};
  auto devsim = Process::Start({ArtefactPath("VESK_DEVSIM"), "--control", socket, "--scenario",
                                 (home / "scenario.json").string()},
                                env);
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, std::chrono::seconds(10)));
  auto service = Process::Start({ArtefactPath("VESK_QYX_SERVICE")}, env);
  ASSERT_TRUE(service);
  const fs::path config = home / "data" / "VESK" / "config.json";
  std::string last_list;
  ASSERT_TRUE(WaitFor(
      [&] {
        json c = ReadJson(config);
        if (!c.is_object() || !c.contains("port") || !c["port"].is_number()) return false;
        httplib::Client client("127.0.0.1", c["port"].get<int>());
        auto res = client.Get("/device/list");
        if (res) last_list = res->body;
        return res && res->status == 200 && res->body.find(serial) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "the service never listed the simulated mouse: " << last_list;

  struct Step {
    std::string key, params;
    std::vector<std::string> reports;
  };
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
    RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket, "{\"cmd\":\"clear_writes\"}"},
               env);
    const std::string command = "<root><device_type><device key=\"6802\"><sn>" + serial +
                                "</sn><function key=\"" + step.key + "\">" + step.params +
                                "</function></device></device_type></root>";
    auto probe = RunProcess({ArtefactPath("VESK_SDK_PROBE"), ArtefactPath("VESK_MOUSE_SDK"), command}, env);
    EXPECT_EQ(probe.out, "status=0\nreply=true\n") << step.key << " " << step.params;
    std::vector<std::string> want;
    for (const auto& r : step.reports) want.push_back(Hex(Report(r)));
    EXPECT_EQ(WrittenReports(socket, env), want) << step.key << " " << step.params;
  }
}

}  // namespace
}  // namespace vesk::testing
