// The device list against the real device service driving the device simulator, with the
// service's notifications on a private session bus: plugging a keyboard lists it, unplugging
// empties the list again.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FDUIService/ViewModel/DeviceEvents.h"
#include "FDUIService/ViewModel/DeviceManager.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::SpinUntil;
using qyx::testing::DevsimCall;

// The child processes may be slow to come up under the sanitizers.
constexpr auto kStart = 60s;
#if defined(__SANITIZE_ADDRESS__)
// The limit for one change to travel from the simulator through the service and the bus into the
// list. It is longer under AddressSanitizer, which slows the processes down.
constexpr auto kListed = 10s;
#else
constexpr auto kListed = 2s;
#endif

// The test talks to the simulator over its control socket and reads the result from the manager.
// In between, the service notices the device and posts on the bus, and DeviceEvents updates the
// manager.
TEST(FduiDeviceListService, PluggingListsTheKeyboardAndUnpluggingEmptiesTheList) {
  // The bus comes up before the service, which posts its notifications there.
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  qyx::testing::TempDir dir("fdui-devices");
  const auto& home = qyx::testing::ProcessHome();
  const std::string socket = dir.path() + "/sim.sock";
  auto devsim = qyx::testing::StartLogged({DEVSIM_BIN, "--control", socket}, {}, dir.path() + "/devsim.log");
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(qyx::testing::WaitForDevsim(socket, kStart));
  auto service = qyx::testing::StartLogged(
      {QYX_SERVICE_BIN}, {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.DataHome(), "VESK_DEVICE_SIMULATOR=" + socket},
      dir.path() + "/service.log");
  ASSERT_TRUE(service);
  // A port counts once an HTTP request to it succeeds, so the test does not go on with a service
  // that is still starting.
  const int port = qyx::testing::WaitForServicePort(
      *service, home.ConfigPath(), [](int port) { return vesk::shared::HttpGet(port, 2s).ok(); }, kStart);
  ASSERT_GT(port, 0) << qyx::testing::ReadFile(dir.path() + "/service.log");

  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  DeviceManager manager;
  DeviceEvents events(manager);
  // Observing starts before the plug command, or the notification could be posted with nobody
  // listening.
  ASSERT_TRUE(events.observe(**center));

  const auto plugged = DevsimCall(socket, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000007"}});
  ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
  EXPECT_TRUE(SpinUntil([&] { return manager.connectedList().size() == 1; }, kListed))
      << qyx::testing::ReadFile(dir.path() + "/service.log");
  // The wait above does not stop the test when it times out. This check does, before the first
  // element is read.
  ASSERT_EQ(manager.connectedList().size(), 1u);
  EXPECT_EQ(manager.connectedList()[0].serialNumber, "KB0000000007");
  EXPECT_EQ(manager.connectedList()[0].productID, 6787);

  // The simulator is told which device to remove by the id from its reply to the plug command.
  ASSERT_TRUE(DevsimCall(socket, {{"cmd", "unplug"}, {"id", plugged["id"]}}).value("ok", false));
  EXPECT_TRUE(SpinUntil([&] { return manager.connectedList().empty(); }, kListed));
}

}  // namespace
}  // namespace fdui
