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

TEST(HidrawPresenceTest, EachNodeArrivesOnceAndLeavesOnlyAfterArriving) {
  HidInterface keyboard;
  keyboard.path = "/dev/hidraw3";
  keyboard.product_id = 0x1A83;
  keyboard.serial_number = "KB0000000001";
  const std::string node = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.1/0003:0B05:1A83.0004/hidraw/hidraw3";
  HidrawPresence presence;
  EXPECT_FALSE(presence.Leave(node));  // a removal of a node never reported
  EXPECT_TRUE(presence.Arrive(node, keyboard));
  // Seen again, by the monitor, after the enumeration already reported it.
  EXPECT_FALSE(presence.Arrive(node, keyboard));
  const auto gone = presence.Leave(node);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->path, "/dev/hidraw3");
  EXPECT_EQ(gone->serial_number, "KB0000000001");
  EXPECT_FALSE(presence.Leave(node));
  // Plugged in again on the same node: a new arrival.
  EXPECT_TRUE(presence.Arrive(node, keyboard));
}

}  // namespace
}  // namespace platform::hotplug
