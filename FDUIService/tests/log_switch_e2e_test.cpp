// The log switch through the real session bus: the settings model's posts reach the real device
// service, which records the switch in config.json, and this process's own logger, which moves
// to the UI host's log file and writes the marker lines there.
#include <QCoreApplication>
#include <QSettings>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FDUIService/ViewModel/SettingsModel.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace fdui {
namespace {

using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WaitFor;

// Each wait ends as soon as its event is seen; the bound only has to hold on two busy cores.
constexpr std::chrono::seconds kBound{30};

constexpr const char* kEnableLogKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog";

std::optional<long long> EnableLogValue(const std::string& path) {
  const auto config = nlohmann::json::parse(ReadFile(path), nullptr, false);
  if (!config.is_object() || !config.contains(kEnableLogKey) || !config[kEnableLogKey].is_number_integer()) {
    return std::nullopt;
  }
  return config[kEnableLogKey].get<long long>();
}

TEST(LogSwitchE2E, AgreeEnablesAndSwitchingOffDisablesInTheServiceAndTheLogFile) {
  TempDir dir("fdui-log-switch");
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  ScopedEnv home("HOME", dir.path());
  ScopedEnv data("XDG_DATA_HOME", dir.path() + "/data");
  ScopedEnv tz("TZ", "UTC");
  const std::string config = dir.path() + "/data/VESK/config.json";
  const std::string logFile = dir.path() + "/data/Ferrodock Zidi/com.vesk.fdgearmac.ui.log";

  const std::string socket = dir.path() + "/sim.sock";
  auto devsim = qyx::testing::StartLogged({DEVSIM_BIN, "--control", socket}, {}, dir.path() + "/devsim.log");
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(qyx::testing::WaitForDevsim(socket));
  auto service = qyx::testing::StartLogged({QYX_SERVICE_BIN}, {"VESK_DEVICE_SIMULATOR=" + socket},
                                           dir.path() + "/service.log");
  ASSERT_TRUE(service);
  // The service observes the log switch before it publishes its port.
  ASSERT_GT(qyx::testing::WaitForServicePort(*service, config, [](int) { return true; }, kBound), 0)
      << ReadFile(dir.path() + "/service.log");
  ASSERT_EQ(EnableLogValue(config), 0);

  // This process is the UI host: its logger follows the switch on the bus.
  vesk::shared::SetApplicationIdentifier("com.vesk.fdgearmac.ui");
  vesk::shared::VESKLog::shared().info("started");
  QSettings settings(QString::fromStdString(dir.path() + "/ui.conf"), QSettings::IniFormat);
  SettingsModel model(vesk::shared::DefaultDistributedCenter(), &settings, nullptr);
  ASSERT_NE(vesk::shared::DefaultDistributedCenter(), nullptr);

  model.setEnableLog(true);
  ASSERT_TRUE(model.consentShown());
  model.agree();
  EXPECT_TRUE(WaitFor([&] { return EnableLogValue(config) == 6; }, kBound)) << ReadFile(config);
  EXPECT_TRUE(WaitFor([&] {
    vesk::shared::VESKLog::flush();
    return ReadFile(logFile).find("=== Enable Log ===") != std::string::npos;
  }, kBound)) << ReadFile(logFile);

  model.setEnableLog(false);
  EXPECT_TRUE(WaitFor([&] { return EnableLogValue(config) == 0; }, kBound)) << ReadFile(config);
  EXPECT_TRUE(WaitFor([&] {
    vesk::shared::VESKLog::flush();
    return ReadFile(logFile).find("=== Disable Log ===") != std::string::npos;
  }, kBound)) << ReadFile(logFile);
  EXPECT_EQ(settings.value(kDidEnableLogKey).toBool(), false);
}

}  // namespace
}  // namespace fdui
