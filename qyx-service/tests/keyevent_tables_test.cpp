#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "qyx-service/internal/pkg/keyevent/key_tables.h"

namespace qyx::keyevent {
namespace {

TEST(KeyTablesTest, CountsAndInverseSizes) {
  EXPECT_EQ(keyboardDeviceKeyCodes.size(), 260u);
  EXPECT_EQ(keyboardHotKeyCodes.size(), 8u);
  EXPECT_EQ(keyboardReportCodes.size(), 121u);
  EXPECT_EQ(keyboardFnReportCodes.size(), 111u);
  EXPECT_EQ(keyboardSpecialReportCodes.size(), 3u);
  EXPECT_EQ(mouseDeviceKeyCodes.size(), 137u);
  EXPECT_EQ(mouseReportCodes.size(), 15u);
  EXPECT_EQ(virtualKeyCodes.size(), 107u);
  // Every forward value comes back to its key through the inverse.
  for (auto e : keyboardHotKeyCodes.rows()) EXPECT_EQ(keyboardHotKeysByCode.Get(e.to), e.from);
  for (auto e : keyboardReportCodes.rows()) EXPECT_EQ(keyboardKeysByReportCode.Get(e.to), e.from);
  for (auto e : mouseReportCodes.rows()) EXPECT_EQ(mouseKeysByReportCode.Get(e.to), e.from);
}

TEST(KeyTablesTest, EveryTableIsInjective) {
  EXPECT_TRUE(keyboardDeviceKeyCodes.Injective());
  EXPECT_TRUE(keyboardHotKeyCodes.Injective());
  EXPECT_TRUE(keyboardReportCodes.Injective());
  EXPECT_TRUE(keyboardFnReportCodes.Injective());
  EXPECT_TRUE(keyboardSpecialReportCodes.Injective());
  EXPECT_TRUE(mouseDeviceKeyCodes.Injective());
  EXPECT_TRUE(mouseReportCodes.Injective());
  EXPECT_TRUE(virtualKeyCodes.Injective());
  // The check itself catches a duplicate value.
  constexpr CodeTable<2> twice{{{{1, 7}, {2, 7}}}};
  EXPECT_FALSE(twice.Injective());
}

struct Lookup {
  const char* table;
  std::optional<uint16_t> got;
  std::optional<uint16_t> want;
};

TEST(KeyTablesTest, KnownEntries) {
  const Lookup cases[] = {
      {"keyboardDeviceKeyCodes 0x0000", keyboardDeviceKeyCodes.Get(0x0000), 0x006E},
      {"keyboardDeviceKeyCodes 0x0032 (Fn layer of Escape)", keyboardDeviceKeyCodes.Get(0x0032), 0x9F6E},
      {"keyboardDeviceKeyCodes 0x0042 (0x0010 has no Fn twin)", keyboardDeviceKeyCodes.Get(0x0042), std::nullopt},
      {"keyboardDeviceKeyCodes 0x030F", keyboardDeviceKeyCodes.Get(0x030F), std::nullopt},
      {"keyboardFnReportCodes 0x0033", keyboardFnReportCodes.Get(0x0033), 0x0103},
      {"keyboardReportCodes 0x0001", keyboardReportCodes.Get(0x0001), 0x0102},
      {"keyboardKeysByReportCode 0x0101 (Fn)", keyboardKeysByReportCode.Get(0x0101), 0x0508},
      {"keyboardKeysByReportCode 0x0802 (U)", keyboardKeysByReportCode.Get(0x0802), 0x0205},
      {"keyboardKeysByReportCode 0x0D10 (F12)", keyboardKeysByReportCode.Get(0x0D10), 0x0705},
      {"mouseKeysByReportCode 0x0101", mouseKeysByReportCode.Get(0x0101), 0x0610},
      {"mouseKeysByReportCode 0x0001", mouseKeysByReportCode.Get(0x0001), 0x0010},
      {"virtualKeyCodes 0x0601 (Q)", virtualKeyCodes.Get(0x0601), 12},
      {"virtualKeyCodes 0x0200 (Tab)", virtualKeyCodes.Get(0x0200), 48},
      {"keyboardHotKeysByCode 0x0204", keyboardHotKeysByCode.Get(0x0204), 0x0214},
      {"keyboardSpecialReportCodes 0x0118", keyboardSpecialReportCodes.Get(0x0118), 0x0002},
      {"mouseDeviceKeyCodes 0x0602 (A)", mouseDeviceKeyCodes.Get(0x0602), 0x0004},
      {"mouseDeviceKeyCodes 0x0000 (Escape)", mouseDeviceKeyCodes.Get(0x0000), 0x0029},
      // Last keys of the lists: a shifted or short row would lose them.
      {"keyboardDeviceKeyCodes 0x0716", keyboardDeviceKeyCodes.Get(0x0716), 0x00C8},
      {"keyboardDeviceKeyCodes 0x073D (Fn of 0x070B)", keyboardDeviceKeyCodes.Get(0x073D), 0x9F56},
      {"keyboardReportCodes 0x070B", keyboardReportCodes.Get(0x070B), 0x0A80},
      {"virtualKeyCodes 0x070C", virtualKeyCodes.Get(0x070C), 54},
      {"mouseDeviceKeyCodes 0x0717", mouseDeviceKeyCodes.Get(0x0717), 0x01EF},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.table;
}

TEST(KeyTablesTest, FnReportCodesFollowTheirKeys) {
  // Byte-1 codes gain the Fn bit; the others are the key's own code; the Fn key has no twin.
  const struct {
    uint16_t key;
    std::optional<uint16_t> code;
  } cases[] = {
      {0x0001 + 0x32, 0x0103}, {0x0600 + 0x32, 0x0105}, {0x020B + 0x32, 0x0181},
      {0x0000 + 0x32, 0x0001}, {0x0705 + 0x32, 0x0D10}, {0x0508 + 0x32, std::nullopt},
      {0x0013 + 0x32, std::nullopt}, {0x0317 + 0x32, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyboardFnReportCodes.Get(c.key), c.code) << std::hex << c.key;
  for (auto e : keyboardFnReportCodes.rows()) {
    auto base = keyboardReportCodes.Get(static_cast<uint16_t>(e.from - kFnLayerColumnOffset));
    ASSERT_TRUE(base.has_value()) << std::hex << e.from;
    EXPECT_EQ(e.to & ~0x0001, *base & ~0x0001);
  }
}

}  // namespace
}  // namespace qyx::keyevent
