#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hotplug/udev_source.h"
#include "qyx/guarded.h"
#include "tests/support/skip.h"

namespace platform::hotplug {
namespace {

// Containers have no udevd and rarely hidraw nodes, so this checks the life cycle: the monitor
// thread starts, a second start is refused, and Stop ends the blocking wait promptly.
TEST(UdevSourceTest, StartsOnceAndStopsPromptly) {
  auto source = MakeUdevSource();
  const auto status = source->Start([](const HidInterface&) {}, [](const HidInterface&) {});
  if (!status.ok()) QYX_SKIP_OR_FAIL("no udev here: " + status.error());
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

// Both callbacks of the udev thread go through one guarded call: a throwing owner is reported once
// (what it threw, where) and the thread carries on; an empty callback is no call.
TEST(ReportGuardedTest, NothingThrownByACallbackEscapes) {
  static std::vector<std::string> lines;
  lines.clear();
  auto previous = qyx::SetGuardReporter([](const char* where, const char* what) noexcept {
    lines.push_back(std::string(where) + ": " + what);
  });
  struct Case {
    const char* label;
    std::function<void(const HidInterface&)> callback;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"std::exception", [](const HidInterface& i) { throw std::runtime_error("owner broke on " + i.path); },
       {"hot-plug added callback: owner broke on /dev/hidraw9"}},
      {"other", [](const HidInterface&) { throw 7; }, {"hot-plug added callback: unknown exception"}},
      {"empty", nullptr, {}},
      {"quiet", [](const HidInterface&) {}, {}},
  };
  HidInterface iface;
  iface.path = "/dev/hidraw9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lines.clear();
    ReportGuarded("hot-plug added callback", c.callback, iface);
    EXPECT_EQ(lines, c.want);
  }
  qyx::SetGuardReporter(previous);
}

}  // namespace
}  // namespace platform::hotplug
