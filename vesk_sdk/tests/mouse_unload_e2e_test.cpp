// Unloading the mouse library again and again while its power tickers wait for slow replies of
// two simulated devices, through the real device service: each unload stops and joins the tickers
// before anything they use is destroyed, so no ticker finishes its exchange on freed statics.
// A process of its own, so no other test holds the library loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "simulated_service.h"
#include "test_home.h"
#include "tests/support/wait_for.h"

namespace vesk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kCycles = 10;

// Every power query is answered 700 ms late, longer than the library takes to be unloaded.
json SlowPowerRules() {
  json rules = json::array();
  for (const char* prefix : {"1207", "001207"}) {
    rules.push_back({{"prefix", prefix}, {"action", "delay"}, {"delay_ms", 700}, {"times", -1}});
  }
  return rules;
}

std::string PowerTickerCommand(const std::string& pid, const std::string& serial) {
  return "<root><device_type><device key=\"" + pid + "\"><sn>" + serial +
         "</sn><function key=\"13\"><on_off>1</on_off><timer>1000</timer></function></device>"
         "</device_type></root>";
}

size_t PowerQueries(const SimulatedService& sim) {
  const auto writes = sim.WrittenReports();
  return static_cast<size_t>(std::count_if(writes.begin(), writes.end(),
                                           [](const std::string& w) { return w.rfind("12 07", 0) == 0; }));
}

TEST(MouseUnloadEndToEndTest, UnloadWhileTwoTickersWaitForSlowRepliesNeverCrashes) {
  // The service lists one device per model, so the second ticker queries a keyboard (the library
  // sends the power query to whichever device it is given).
  const std::string mouse = RandomSerial("MS");
  const std::string keyboard = RandomSerial("KB");
  SimulatedService sim;
  ASSERT_TRUE(sim.Start("unload-e2e",
                        json::array({{{"preset", "mouse"}, {"pid", 6802}, {"serial", mouse}, {"rules", SlowPowerRules()}},
                                     {{"preset", "keyboard"}, {"pid", 6787}, {"serial", keyboard}, {"rules", SlowPowerRules()}}}),
                        {mouse, keyboard}));
  // The library in this process talks to that service.
  std::filesystem::create_directories(std::filesystem::path(TestConfigPath()).parent_path());
  std::filesystem::copy_file(sim.config_path(), TestConfigPath(), std::filesystem::copy_options::overwrite_existing);

  const std::string path = ArtefactPath("VESK_MOUSE_SDK");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(sim.Ctl("{\"cmd\":\"clear_writes\"}").out.find("true") != std::string::npos);
    {
      LoadedLibrary lib("VESK_MOUSE_SDK");
      ASSERT_EQ(lib.startService(), 0);
      for (const auto& [pid, serial] : {std::pair{"6802", mouse}, std::pair{"6787", keyboard}}) {
        ASSERT_EQ(lib.Post(PowerTickerCommand(pid, serial)).reply, std::optional<std::string>("true"));
      }
      // Both tickers have sent their query; the replies are still 700 ms away.
      ASSERT_TRUE(qyx::testing::WaitFor([&] { return PowerQueries(sim) >= 2; }, 10s));
    }  // dlclose
    ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  }
}

}  // namespace
}  // namespace vesk::testing
