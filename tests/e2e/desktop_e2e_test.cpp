// A key report of a simulated keyboard makes the real service run the key combination bound in
// its profile file, and a client window on a private Xvfb receives the keys; a display that goes
// away under the running service does not hold up its stop.
#include <X11/keysym.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Before Xlib, which defines Status as a macro.
#include "platform/notify/testing/private_bus.h"
#include "tests/e2e/e2e_fixture.h"
#include "platform/input/testing/x_display.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_activity.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using qyx::testing::DevsimCall;
using platform::input::testing::KeyRecord;

TEST(DesktopE2ETest, KeyReportRunsTheBoundCombinationOnTheDisplay) {
  auto xvfb = platform::input::testing::Xvfb::Start();
  ASSERT_TRUE(xvfb) << "Xvfb (package xvfb) must be installed";
  platform::input::testing::KeyClient client(xvfb->display());
  ASSERT_TRUE(client.ok());
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();

  qyx::testing::TempDir dir("desktop-e2e");
  const std::string socket = dir.path() + "/sim.sock";
  // Profile 6 (the current one after loading) binds Escape (report code 1) to Shift+A.
  qyx::testing::WriteFile(dir.path() + "/data/VESK/KB0000000009.json",
                          R"({"6": {"commonEvent": {"1": {"type": "CombinationKeyEvent", "keyCodes": [56, 0]}}}})");
  auto devsim = qyx::testing::Process::Start({DEVSIM_BIN, "--control", socket});
  ASSERT_TRUE(devsim);
  ASSERT_TRUE(qyx::testing::WaitForDevsim(socket));

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=", "HOME=", "XDG_DATA_HOME="}) {
      if (var.rfind(drop, 0) == 0) goto skip;
    }
    env.push_back(var);
  skip:;
  }
  env.insert(env.end(), {"DISPLAY=" + xvfb->display(), "HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path() + "/data",
                         "VESK_DEVICE_SIMULATOR=" + socket, "TZ=UTC"});
  auto service = qyx::testing::Process::Start({QYX_SERVICE_BIN}, env);
  ASSERT_TRUE(service);

  const json plugged =
      DevsimCall(socket, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000009"}});
  ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
  const std::string id = plugged.value("id", "");
  // The report counts once the service has loaded the serial's profile; until then it is sent again.
  const std::string report = "0471" "01" + std::string(26, '0');
  bool arrived = false;
  for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
    ASSERT_TRUE(DevsimCall(socket, {{"cmd", "inject"}, {"id", id}, {"data", report}}).value("ok", false));
    arrived = client.WaitForKey([](const KeyRecord& k) { return !k.press && k.keysym == XK_Shift_L; },
                                std::chrono::seconds(1));
  }
  ASSERT_TRUE(arrived);
  const auto keys = client.Keys();
  ASSERT_GE(keys.size(), 4u);
  std::vector<std::pair<bool, KeySym>> got;
  for (size_t i = 0; i < 4; ++i) got.emplace_back(keys[i].press, keys[i].keysym);
  const std::vector<std::pair<bool, KeySym>> want{{true, XK_Shift_L}, {true, XK_a}, {false, XK_a}, {false, XK_Shift_L}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(keys[1].state & ShiftMask);
}

class DesktopGoneE2ETest : public qyx::e2e::E2ETest {};

// The X server ends (the session is closing) under a running service whose interceptor waits
// on it; a stop signal then still ends the service in order, at once. Before, the interceptor
// spun on the hung-up connection and the exit waited in XCloseDisplay for ever.
TEST_F(DesktopGoneE2ETest, AStopAfterTheDisplayWentAwayEndsTheService) {
  auto xvfb = platform::input::testing::Xvfb::Start();
  ASSERT_TRUE(xvfb) << "Xvfb (package xvfb) must be installed";
  StartDevsim();
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000009"}});
  auto env = ServiceEnv();
  env.push_back("DISPLAY=" + xvfb->display());
  service_ = qyx::testing::StartLogged({qyx::e2e::ServiceBinary()}, env, dir_ + "/service.log");
  ASSERT_TRUE(service_);
  ASSERT_TRUE(qyx::testing::WaitFor([&] {
    const std::string log = qyx::testing::ReadFile(dir_ + "/service.log");
    return log.find("Desktop input backend: x11") != std::string::npos &&
           log.find("com.vesk.qyx.event.device.connected") != std::string::npos;
  })) << "the service never took the X display or announced its keyboard";

  xvfb.reset();
  const pid_t pid = service_->pid();
  // Once the display is gone the service is as idle as before: nothing spins on the dead socket.
  EXPECT_TRUE(qyx::testing::WaitFor(
      [&] { return qyx::testing::ProcessActivityDuring(pid, std::chrono::milliseconds(500)).cpu_ns < 50'000'000u; },
      std::chrono::seconds(5)))
      << "the service keeps a core busy after its display went away";

  ::kill(pid, SIGTERM);
  const auto status = service_->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "the service did not end after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(qyx::testing::ReadFile(dir_ + "/service.log").find("Service exit"), std::string::npos);
}

}  // namespace
