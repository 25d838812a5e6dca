/*
 * Checks getBatteryInfo against a made-up power_supply tree. Each test writes supply folders below
 * a temporary root with Supply, passes that root in place of the system's own and looks at the
 * result, which is either a percentage with a charged flag or an error. The files stay between
 * calls within one test, so a later Supply call changes the state the next read sees.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "qyx-service/keyboard/battery.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// A fixture sysfs tree in a fresh temporary folder, removed at the end.
class BatteryTest : public ::testing::Test {
 protected:
  // Overwrites just the attributes given; files written by an earlier call for the same supply
  // keep their text, so a test can change one value and leave the rest.
  void Supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
    const fs::path dir = root_ / "sys/class/power_supply" / name;
    fs::create_directories(dir);
    for (const auto& [key, value] : attributes) std::ofstream(dir / key) << value;
  }

  qyx::testing::TempDir dir_{"qyx-battery"};
  // Initialised from dir_, so it has to stay declared after it.
  fs::path root_ = dir_.path();
};

TEST_F(BatteryTest, ChargingAndFull) {
  Supply("AC", {{"type", "Mains\n"}, {"online", "1\n"}});
  Supply("BAT0", {{"type", "Battery\n"}, {"capacity", "85\n"}, {"status", "Charging\n"}});
  auto b = qyx::keyboard::getBatteryInfo(root_.string());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->percent, 85);
  EXPECT_FALSE(b->charged);

  // Type and capacity are still there from the first call, which is why 85 is expected again while
  // only the flag turns.
  Supply("BAT0", {{"status", "Full\n"}});
  b = qyx::keyboard::getBatteryInfo(root_.string());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->percent, 85);
  EXPECT_TRUE(b->charged);
}

TEST_F(BatteryTest, PeripheralBatteriesAreNotTheComputers) {
  // The status is Full and the capacity valid, so the scope alone can be the reason for refusing
  // this supply.
  Supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}, {"status", "Full"}});
  EXPECT_FALSE(qyx::keyboard::getBatteryInfo(root_.string()).ok());
  Supply("BAT1", {{"type", "Battery"}, {"scope", "System"}, {"capacity", "7"}, {"status", "Discharging"}});
  auto b = qyx::keyboard::getBatteryInfo(root_.string());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->percent, 7);
  EXPECT_FALSE(b->charged);
}

TEST_F(BatteryTest, NoBatteryOrBadCapacityFails) {
  auto none = qyx::keyboard::getBatteryInfo(root_.string());  // no power_supply folder at all
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "can't get battery info");
  // Empty, not a number, below 0, above 100, too large for an integer, and digits split by a
  // space; each value replaces the one before it in the same file.
  for (const std::string bad : {"", "abc", "-5", "101", "99999999999999999999", "8 5"}) {
    Supply("BAT0", {{"type", "Battery"}, {"capacity", bad}, {"status", "Full"}});
    EXPECT_FALSE(qyx::keyboard::getBatteryInfo(root_.string()).ok()) << "capacity '" << bad << "'";
  }
  // A huge attribute file is read only in part and refused.
  Supply("BAT0", {{"type", "Battery"}, {"capacity", std::string(1 << 20, '9')}});
  EXPECT_FALSE(qyx::keyboard::getBatteryInfo(root_.string()).ok());
}

}  // namespace
