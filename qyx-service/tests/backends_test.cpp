// The one backend switch: the environment picks the simulator's client or the real backends.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "devsim/client.h"
#include "qyx-service/backends/choose.h"

namespace {

TEST(ChooseBackendsTest, TheSimulatorSocketInTheEnvironmentPicksTheClient) {
  struct Case {
    std::optional<std::string> simulator;  // nullopt: unset
    const platform::hid::HidApi* want;
  };
  const Case cases[] = {
      {std::nullopt, &platform::hid::RealHidApi()},
      {"", &platform::hid::RealHidApi()},
      {"/nonexistent/devsim.sock", &devsim::ClientHidApi()},
  };
  const char* before = std::getenv("VESK_DEVICE_SIMULATOR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simulator.value_or("<unset>"));
    if (c.simulator) {
      setenv("VESK_DEVICE_SIMULATOR", c.simulator->c_str(), 1);
    } else {
      unsetenv("VESK_DEVICE_SIMULATOR");
    }
    const qyx::service::Backends backends = qyx::service::ChooseBackends();
    EXPECT_EQ(backends.hid, c.want);
    EXPECT_TRUE(static_cast<bool>(backends.hotplug));
    ASSERT_TRUE(static_cast<bool>(backends.bluetooth));
    // A simulator that serves no Bluetooth bus leaves the service without Bluetooth: the
    // system's peripherals are never reached while simulating.
    if (c.want == &devsim::ClientHidApi()) {
      EXPECT_EQ(backends.bluetooth(), nullptr);
    }
  }
  if (saved) {
    setenv("VESK_DEVICE_SIMULATOR", saved->c_str(), 1);
  } else {
    unsetenv("VESK_DEVICE_SIMULATOR");
  }
}

}  // namespace
