/*
 * Pins the texts, picture names and display decisions derived from a device's power state, with no
 * window involved. Table rows feed a PowerState or bare numbers to one function at a time, and no
 * state passes between tests. Neighbouring values such as 20 and 21 sit in the tables so that a
 * shifted limit fails a row.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zidi/Menu/DevicePowerPresentation.h"

namespace zidi {
namespace {

using vesk::shared::ConnectionType;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ConnectionBadge, FixedTextPerConnection) {
  EXPECT_EQ(connectionBadgeText(ConnectionType::usb), "Wired");
  EXPECT_EQ(connectionBadgeText(ConnectionType::bluetooth), "Bluetooth");
  EXPECT_EQ(connectionBadgeText(ConnectionType::wireless), "RF 2.4GHz");
  EXPECT_EQ(connectionBadgeText(ConnectionType::vorn), "RF 2.4GHz");
}

// Charging wins even over an unknown power of -1, then 5 and below is empty, then the stage
// counts. The stages fit power divided by 100/levels, rounded up: 57 with 5 levels is 57/20 =
// 2.85, so stage 3, while 25 with 4 levels is exactly 1.
TEST(BatteryImageName, ChargingThenFolderThenStage) {
  const struct {
    std::int64_t power;
    std::int64_t levels;
    bool charging;
    bool consumption;
    const char* name;
  } rows[] = {
      {100, 5, true, false, "chargedFully"},
      {99, 5, true, false, "charging"},
      {-1, 5, true, true, "charging"},
      {5, 5, false, false, "Normal/empty"},
      {5, 5, false, true, "Consumption/empty"},
      {-1, 5, false, false, "Normal/empty"},
      {6, 5, false, false, "Normal/5stage_1"},
      {20, 5, false, false, "Normal/5stage_1"},
      {21, 5, false, false, "Normal/5stage_2"},
      {40, 5, false, false, "Normal/5stage_2"},
      {57, 5, false, false, "Normal/5stage_3"},
      {81, 5, false, false, "Normal/5stage_5"},
      {100, 5, false, false, "Normal/5stage_5"},
      {26, 4, false, true, "Consumption/4stage_2"},
      {25, 4, false, false, "Normal/4stage_1"},
      {100, 4, false, false, "Normal/4stage_4"},
      // Above 100 the stage stops at the number of levels.
      {250, 5, false, false, "Normal/5stage_5"},
      {kMax, 5, false, false, "Normal/5stage_5"},
      // Nonsense levels and huge values give names without a picture and never trap.
      {50, 0, false, false, "Normal/0stage_0"},
      {50, -4, false, false, "Normal/-4stage_-4"},
  };
  for (const auto& row : rows) {
    PowerState state;
    state.power = row.power;
    state.levels = row.levels;
    state.isCharging = row.charging;
    state.isConsumption = row.consumption;
    EXPECT_EQ(batteryImageName(state), row.name) << row.power << " " << row.levels;
  }
  // Stages far outside 64 bits: the sanitizer tree checks these conversions (float-cast-overflow).
  const struct {
    std::int64_t power;
    std::int64_t levels;
  } extremes[] = {{kMax, -1}, {kMax, kMin}, {kMax, kMax}, {6, kMax}, {kMin, kMin}, {kMax, 1}};
  for (const auto& row : extremes) {
    PowerState state;
    state.power = row.power;
    state.levels = row.levels;
    const std::string name = batteryImageName(state);
    const std::string prefix = row.power <= 5 ? "Normal/empty" : "Normal/" + std::to_string(row.levels) + "stage_";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the stage digits open.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  }
}

// The limit depends on the number of stages: 20 is red with 5 but not with 3 or 6, and 25 is red
// with 4 but not with 5.
TEST(PowerText, RedAtTwentyWithFiveStagesAndTwentyFiveWithFour) {
  const struct {
    std::int64_t power;
    std::int64_t levels;
    bool red;
  } rows[] = {
      {20, 5, true}, {21, 5, false}, {0, 5, true}, {25, 4, true}, {26, 4, false},
      {20, 3, false}, {20, 6, false}, {25, 5, false}, {-1, 5, true}, {kMin, 4, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isPowerTextRed(row.power, row.levels), row.red) << row.power << "/" << row.levels;
  }
  EXPECT_EQ(powerText(57), "57%");
  EXPECT_EQ(powerText(-1), "-1%");
}

// The rows fill PowerState by position, so swapping two of its bool fields would change their
// meaning without a compile error. Power 0 without the low flag gives no key: the low text follows
// the flag, not the percentage.
TEST(PowerStatusKey, FirstRuleThatHoldsInOrder) {
  const struct {
    PowerState state;
    const char* key;
  } rows[] = {
      // power, levels, alive, charging, low, consumption
      {{57, 5, false, true, true, true}, "power_ensure_turn_on"},
      {{-1, 5, true, true, true, true}, "power_checking"},
      {{99, 5, true, true, true, true}, "power_charging"},
      {{10, 5, true, false, true, true}, "power_low_and_hpc"},
      {{10, 5, true, false, true, false}, "power_low"},
      {{80, 5, true, false, false, true}, "power_hpc"},
      {{80, 5, true, false, false, false}, ""},
      {{0, 5, true, false, false, false}, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(powerStatusKey(row.state), row.key) << row.key;
  }
}

// 0 is a reported percentage and -1 is not, so the limit lies between them.
TEST(ShowDetail, OnlyWithAKnownPowerAndAReachableDevice) {
  EXPECT_FALSE(showDetail(-1, true));
  EXPECT_FALSE(showDetail(-1, false));
  EXPECT_FALSE(showDetail(57, false));
  EXPECT_TRUE(showDetail(57, true));
  EXPECT_TRUE(showDetail(0, true));
}

}  // namespace
}  // namespace zidi
