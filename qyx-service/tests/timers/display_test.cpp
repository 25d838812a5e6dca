/*
 * Pins down the exact bytes of the display reports, without timers or devices. The tests hand
 * fixed times, battery states and hardware values to the report builders and compare the leading
 * bytes through Head, which also demands 64 bytes in total and zeros after the compared part.
 * Number conversion is checked both by itself and inside finished reports, for infinities, NaN and
 * values too large for 16 bits. The last test goes one level up and lets GetCmd pick the builder
 * by event type, with its input taken from replaceable sources.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qyx-service/keyboard/display.h"

namespace {

using qyx::keyboard::Report;

// The report's leading bytes as "63 00 ..", the rest checked to be zero.
std::string Head(const Report& r, size_t n) {
  // EXPECT and not ASSERT, since the fatal macros need a function that returns void. A report of
  // another length is thus recorded and the loop still keeps to the real size.
  EXPECT_EQ(r.size(), 64u);
  std::string out;
  char b[4];
  for (size_t i = 0; i < r.size(); ++i) {
    if (i < n) {
      std::snprintf(b, sizeof b, i ? " %02X" : "%02X", r[i]);
      out += b;
    } else {
      EXPECT_EQ(r[i], 0) << "byte " << i;
    }
  }
  return out;
}

TEST(DisplayReportTest, TimeReportFieldsForBothClocks) {
  struct Case {
    qyx::keyboard::LocalTime t;
    bool is24, with_second;
    std::string want;
  };
  // Byte 4 is 0 for the 24-hour clock, 1 for morning and 2 for afternoon. The year has its low
  // byte first, so 2026 (0x07EA) reads EA 07; month, day, hour, minute and second follow. On the
  // 12-hour clock 15 becomes 3, and both noon and midnight give hour 0, told apart by byte 4
  // alone. Without seconds the last byte stays 0, whatever the time holds.
  const std::vector<Case> cases = {
      {{2026, 12, 17, 15, 7, 9}, false, true, "63 00 00 00 02 EA 07 0C 11 03 07 09"},
      {{2026, 12, 17, 15, 7, 9}, true, true, "63 00 00 00 00 EA 07 0C 11 0F 07 09"},
      {{2026, 12, 17, 15, 7, 9}, true, false, "63 00 00 00 00 EA 07 0C 11 0F 07 00"},
      {{2026, 1, 2, 12, 30, 0}, false, false, "63 00 00 00 02 EA 07 01 02 00 1E 00"},
      {{2026, 1, 2, 0, 30, 59}, false, true, "63 00 00 00 01 EA 07 01 02 00 1E 3B"},
      {{2026, 1, 2, 11, 59, 0}, false, false, "63 00 00 00 01 EA 07 01 02 0B 3B 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Head(qyx::keyboard::TimeReport(c.t, c.is24, c.with_second), 12), c.want)
        << c.t.hour << ":" << c.t.minute << " 24h=" << c.is24;
  }
}

TEST(DisplayReportTest, BatteryReports) {
  EXPECT_EQ(Head(qyx::keyboard::BatteryReport({85, false}), 6), "64 00 00 00 55 00");
  EXPECT_EQ(Head(qyx::keyboard::BatteryReport({85, true}), 6), "64 00 00 00 55 01");
  // The style takes the place of the charged flag in byte 5, so a charged battery leaves no trace
  // in this report.
  EXPECT_EQ(Head(qyx::keyboard::BatteryWithStyleReport({85, true}, 3), 6), "64 00 00 00 55 03");
  // Only the low byte of the style fits: 0x102 goes out as 02.
  EXPECT_EQ(Head(qyx::keyboard::BatteryWithStyleReport({100, false}, 0x102), 6), "64 00 00 00 64 02");
}

TEST(DisplayReportTest, ActivityReportOfTwoItems) {
  qyx::keyboard::HardwareValues v;
  v.cpu_usage = 0.375;
  v.cpu_temperature = 61.9;
  const Report r = qyx::keyboard::ActivityReport({{0, 0}, {1, 2}}, v);
  EXPECT_EQ(Head(r, 12), "66 00 01 00 00 FF 25 00 01 02 3D 00");
}

TEST(DisplayReportTest, ActivityReportIdsAndFlag) {
  // In the order CPU usage, CPU temperature, GPU usage, RAM usage. Usages are fractions and are
  // sent times 100; the temperature is sent as it is. Of the show indexes below, 300 (0x12C) keeps
  // its low byte 2C, and the negative one becomes FF.
  qyx::keyboard::HardwareValues v{0.5, 40, 0.25, 0.999};
  // Three items: the two-item flag is off; GPU 25, RAM 99 (truncated), unknown id 7 gives 0.
  EXPECT_EQ(Head(qyx::keyboard::ActivityReport({{16, 1}, {48, 300}, {7, -4}}, v), 16),
            "66 00 00 00 10 01 19 00 30 2C 63 00 07 FF 00 00");
}

TEST(DisplayReportTest, ActivityReportCutsAfterFifteenItems) {
  // After the 4 leading bytes, 60 remain at 4 for each item, which makes room for 15; the other
  // five must be dropped without growing the report.
  std::vector<qyx::records::HWInfoActivity> many(20, {1, 1});
  const Report r = qyx::keyboard::ActivityReport(many, {0, 2, 0, 0});
  ASSERT_EQ(r.size(), 64u);
  // The low value byte of item i, the last one being byte 62. Item 15 would start at byte 64, past
  // the end.
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(r[4 + 4 * i + 2], 2) << i;
}

TEST(DisplayReportTest, ActivityValuesAreFiniteAndSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    uint16_t want;
  };
  // Fractions are cut, not rounded, so 65535.9 still fits as 65535. NaN and anything negative give
  // 0, and anything larger than 16 bits gives 65535.
  for (const Case& c : std::vector<Case>{{std::nan(""), 0},
                                         {inf, 65535},
                                         {-inf, 0},
                                         {-3.5, 0},
                                         {65535.9, 65535},
                                         {70000, 65535},
                                         {1e300, 65535},
                                         {61.9, 61},
                                         {258.2, 258}}) {
    EXPECT_EQ(qyx::keyboard::ActivityValue(c.in), c.want) << c.in;
  }
  // A huge CPU usage saturates in the report too (x100 would not fit 16 bits).
  EXPECT_EQ(Head(qyx::keyboard::ActivityReport({{0, 1}}, {1000, 0, 0, 0}), 8), "66 00 00 00 00 01 FF FF");
}

// Every kind of value saturates alike, also where the x100 of a usage overflows to infinity.
TEST(DisplayReportTest, ActivityOverflowSaturatesAlikeForEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Kind {
    uint8_t id;
    // A pointer to member lets one loop fill a single field of HardwareValues and leave the others
    // at zero.
    double qyx::keyboard::HardwareValues::*value;
  };
  const Kind kinds[] = {{0, &qyx::keyboard::HardwareValues::cpu_usage},
                        {1, &qyx::keyboard::HardwareValues::cpu_temperature},
                        {16, &qyx::keyboard::HardwareValues::gpu_usage},
                        {48, &qyx::keyboard::HardwareValues::ram_usage}};
  struct Case {
    double in;
    const char* want;  // the value's two bytes
  };
  // 1e308 is finite, but times 100 it becomes infinity for the three usages, while the temperature
  // stays finite and is merely too large. Both ways must end in FF FF.
  const Case cases[] = {{1e308, "FF FF"}, {inf, "FF FF"}, {-1e308, "00 00"},
                        {-inf, "00 00"},  {std::nan(""), "00 00"}};
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      qyx::keyboard::HardwareValues v{};
      v.*k.value = c.in;
      const std::string head = Head(qyx::keyboard::ActivityReport({{k.id, 1}}, v), 8);
      // Eight bytes print as 23 characters, and the last five are bytes 6 and 7, the value of the
      // only item.
      EXPECT_EQ(head.substr(head.size() - 5), c.want) << "id " << int{k.id} << " value " << c.in;
    }
  }
}

TEST(DisplayReportTest, GetCmdUsesTheSources) {
  qyx::keyboard::DisplaySources s;
  s.now = [] { return qyx::keyboard::LocalTime{2026, 12, 17, 9, 5, 1}; };
  // A battery that can't be read gives an empty report for both battery events below, which is how
  // GetCmd says there is nothing to send.
  s.battery = []() -> qyx::Result<qyx::keyboard::BatteryState> { return qyx::Error{"can't get battery info"}; };
  s.hardware = [] { return qyx::keyboard::HardwareValues{0.1, 0, 0, 0}; };
  EXPECT_EQ(Head(qyx::keyboard::GetCmd(qyx::keyboard::HWInfoTimeEvent{true, true}, s), 12),
            "63 00 00 00 00 EA 07 0C 11 09 05 01");
  EXPECT_TRUE(qyx::keyboard::GetCmd(qyx::keyboard::HWInfoBatteryEvent{}, s).empty());
  EXPECT_TRUE(qyx::keyboard::GetCmd(qyx::keyboard::HWInfoBatteryWithStyleEvent{2}, s).empty());
  // A usage of 0.1 arrives as 10 percent, 0A, which shows the value came from the hardware source
  // above.
  EXPECT_EQ(Head(qyx::keyboard::GetCmd(qyx::keyboard::HWInfoActivityEvent{{{0, 1}}}, s), 8), "66 00 00 00 00 01 0A 00");
}

}  // namespace
