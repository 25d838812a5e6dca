#include <gtest/gtest.h>

#include <chrono>

#include "platform/hotplug/udev_source.h"

namespace platform::hotplug {
namespace {

// Containers have no udevd and rarely hidraw nodes, so this checks the life cycle: the monitor
// thread starts, a second start is refused, and Stop ends the blocking wait promptly.
TEST(UdevSourceTest, StartsOnceAndStopsPromptly) {
  auto source = MakeUdevSource();
  const auto status = source->Start([](const HidInterface&) {}, [](const HidInterface&) {});
  if (!status.ok()) GTEST_SKIP() << "no udev here: " << status.error();
  EXPECT_FALSE(source->Start([](const HidInterface&) {}, [](const HidInterface&) {}).ok());
  const auto t0 = std::chrono::steady_clock::now();
  source->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  source->Stop();  // a second stop is harmless
  EXPECT_TRUE(source->Start([](const HidInterface&) {}, [](const HidInterface&) {}).ok());
}

}  // namespace
}  // namespace platform::hotplug
