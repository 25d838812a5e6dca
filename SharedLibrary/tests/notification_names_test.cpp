/*
 * Checks the shared table of notification names against a second list written out by hand, so a
 * change to the table fails here unless this list changes too. Rows are matched by position, so
 * the order counts as well as the content. A second test compares single constants, and the two
 * names the logger uses, with each other and with literal text.
 */
#include "SharedLibrary/NotificationNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SharedLibrary/Logger/VESKLog.h"

namespace vesk::shared {
namespace {

// The last two rows expect no holder, so they add to neither total at the end of the first test.
struct Expected {
  std::string_view constant;
  std::string_view suffix;
  const char* holders;  // "G", "U", "GU" or ""
};

// The names as the applications' developers list them: constant, name after the prefix, holders.
constexpr Expected kExpected[] = {
    {"eventAppCheckEULA", "app.checkeula", "U"},
    {"eventAppAgreeEULA", "app.agreeeula", "GU"},
    {"eventAppDisagreeEULA", "app.disagreeeula", "GU"},
    {"eventAppPermission", "app.permission", "GU"},
    {"eventScreenRecordingRequest", "app.permission.screenrecording.request", "U"},
    {"eventHardwareStartObserver", "hardware.startobserver", "G"},
    {"eventHardwareStopObserver", "hardware.stopobserver", "G"},
    {"eventHardwareCPUUsage", "hardware.cpuusage", "G"},
    {"eventHardwareCPUTemperature", "hardware.cputemperature", "G"},
    {"eventHardwareGPUUsage", "hardware.gpuusage", "G"},
    {"eventHardwareRAMUsage", "hardware.ramusage", "G"},
    {"eventSettingLogEnable", "setting.log.enable", "GU"},
    {"eventSettingLogDisable", "setting.log.disable", "GU"},
    {"eventDeviceConnected", "device.connected", "GU"},
    {"eventDeviceDisconnected", "device.disconnected", "GU"},
    {"eventDevicePageOpen", "devicepage.open", "GU"},
    {"eventShowToast", "showtoast", "G"},
    {"", "config.changed", ""},
    {"", "device.wakeup", ""},
};

TEST(NotificationNamesTest, TableHoldsEveryNameWithItsHolders) {
  // ASSERT, not EXPECT: it leaves the test on a mismatch, so the loop below cannot index past the
  // end of kExpected.
  ASSERT_EQ(kNotificationCount, std::size(kExpected));
  int zidi = 0, ui = 0;
  for (std::size_t i = 0; i < kNotificationCount; ++i) {
    const auto& row = kNotificationNames[i];
    const auto& want = kExpected[i];
    SCOPED_TRACE(std::string(want.suffix));
    EXPECT_EQ(row.constant, want.constant);
    EXPECT_EQ(row.name, std::string("com.vesk.qyx.event.") + std::string(want.suffix));
    // G is always put before U, so a row with both flags gives "GU", the spelling the list uses.
    const std::string holders = std::string((row.heldBy & kHeldByZidi) ? "G" : "") + ((row.heldBy & kHeldByUI) ? "U" : "");
    EXPECT_EQ(holders, want.holders);
    // The comparison turns a set flag into exactly 1, whatever its bit value.
    zidi += (row.heldBy & kHeldByZidi) != 0;
    ui += (row.heldBy & kHeldByUI) != 0;
  }
  // Ferrodock Zidi holds fifteen constants, FDUIService ten.
  EXPECT_EQ(zidi, 15);
  EXPECT_EQ(ui, 10);
}

TEST(NotificationNamesTest, ConstantsAndTheLoggersSwitchesReadTheTable) {
  EXPECT_EQ(eventShowToast, "com.vesk.qyx.event.showtoast");
  EXPECT_EQ(eventDeviceWakeup, "com.vesk.qyx.event.device.wakeup");
  // Ties the logger's two names to the event constants, so neither side can be renamed alone.
  EXPECT_EQ(std::string(kLogEnableNotification), eventSettingLogEnable);
  EXPECT_EQ(std::string(kLogDisableNotification), eventSettingLogDisable);
}

}  // namespace
}  // namespace vesk::shared
