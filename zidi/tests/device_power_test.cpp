// The power update decoder and one battery record: types, re-published fields, the low-battery
// notification's sequence and its release.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zidi/Model/DevicePower.h"
#include "zidi/UserNotificationCenter.h"
#include "platform/desktop/testing/fake_notifications.h"
#include "platform/desktop/testing/qt_wait.h"

namespace zidi {
namespace {

using platform::desktop::testing::FakeNotifications;
using vesk::shared::ConnectionType;

struct DecodeCase {
  const char* name;
  std::string json;
  bool ok;
  DevicePowerRawData want = {};
};

TEST(DevicePowerRawDataTest, DecodesStrictlyByType) {
  DevicePowerRawData all{"6802", 20, false, true, true, false, 4};
  const std::vector<DecodeCase> cases = {
      {"hub power update", R"({"cmd":"10200","modelNumber":"6787","powerStatus":57})", true, {"6787", 57}},
      {"every member",
       R"({"modelNumber":"6802","powerStatus":20,"isDeviceAlive":false,"isHPC":true,"isLowBattery":true,"isCharging":false,"levels":4})",
       true, all},
      {"only the pid", R"({"cmd":"10200","modelNumber":"6787"})", true, {"6787"}},
      {"null is absent",
       R"({"modelNumber":"6787","powerStatus":null,"isDeviceAlive":null,"isHPC":null,"isLowBattery":null,"isCharging":null,"levels":null})",
       true, {"6787"}},
      {"whole double", R"({"modelNumber":"6787","powerStatus":57.0})", true, {"6787", 57}},
      {"negative power", R"({"modelNumber":"6787","powerStatus":-1})", true, {"6787", -1}},
      {"largest whole number", R"({"modelNumber":"1","powerStatus":9223372036854775807})", true,
       {"1", 9223372036854775807LL}},
      {"leading zero kept as text", R"({"modelNumber":"06787"})", true, {"06787"}},
      {"pid as number", R"({"modelNumber":6787})", false},
      {"pid missing", R"({"powerStatus":57})", false},
      {"pid null", R"({"modelNumber":null})", false},
      {"power as text", R"({"modelNumber":"6787","powerStatus":"57"})", false},
      {"power fractional", R"({"modelNumber":"6787","powerStatus":57.5})", false},
      {"power past 64 bits", R"({"modelNumber":"6787","powerStatus":18446744073709551615})", false},
      {"power huge double", R"({"modelNumber":"6787","powerStatus":1e300})", false},
      {"alive as number", R"({"modelNumber":"6787","isDeviceAlive":1})", false},
      {"consumption as text", R"({"modelNumber":"6787","isHPC":"true"})", false},
      {"low battery as number", R"({"modelNumber":"6787","isLowBattery":0})", false},
      {"charging as object", R"({"modelNumber":"6787","isCharging":{}})", false},
      {"levels as bool", R"({"modelNumber":"6787","levels":true})", false},
      {"an array", R"([{"modelNumber":"6787"}])", false},
      {"text", R"("6787")", false},
      {"not JSON", "modelNumber=6787", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeDevicePowerRawData(std::string_view(c.json));
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "decoded" : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DevicePowerRawDataTest, RefusesHostileFramesWithoutWorkingThroughThem) {
  const std::string valid = R"({"modelNumber":"6787","powerStatus":57})";
  const std::string huge = R"({"modelNumber":"6787","pad":")" + std::string(1 << 20, 'x') + R"("})";
  const std::string deep = R"({"modelNumber":"6787","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const auto& text : {huge, deep}) {
    EXPECT_FALSE(DecodeDevicePowerRawData(std::string_view(text)).ok());
  }
  // Every cut of a valid frame short of the whole.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    EXPECT_FALSE(DecodeDevicePowerRawData(std::string_view(valid).substr(0, n)).ok()) << n;
  }
  EXPECT_TRUE(DecodeDevicePowerRawData(std::string_view(valid)).ok());
}

TEST(DevicePowerTest, EveryUpdatePublishesAllFiveFieldsAndLevelsOnlyWhenSent) {
  DevicePower record("6787", "K2", ConnectionType::usb);
  EXPECT_EQ(record.state().power, -1);
  EXPECT_TRUE(record.state().isAlive);
  EXPECT_EQ(record.state().levels, 5);
  EXPECT_EQ(record.pushNotiIdentifier(), "6787.lowpower.notification");
  // What an observer of the record sees at each publication.
  std::vector<PowerState> published;
  QObject::connect(&record, &DevicePower::updated, [&] { published.push_back(record.state()); });

  record.updatePower({"6787", 57, std::nullopt, true, std::nullopt, true, 4});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].power, 57);
  EXPECT_TRUE(published[0].isCharging);
  EXPECT_TRUE(published[0].isConsumption);
  EXPECT_EQ(published[0].levels, 4);

  // Only the pid: everything is published again, unchanged; levels stays.
  record.updatePower({"6787"});
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].power, 57);
  EXPECT_TRUE(published[1].isAlive);
  EXPECT_TRUE(published[1].isCharging);
  EXPECT_FALSE(published[1].isLowBattery);
  EXPECT_TRUE(published[1].isConsumption);
  EXPECT_EQ(published[1].levels, 4);

  // Values past int are held at its ends.
  record.updatePower({"6787", std::int64_t{1} << 40, false, std::nullopt, std::nullopt, std::nullopt, -(std::int64_t{1} << 40)});
  EXPECT_EQ(record.state().power, 2147483647);
  EXPECT_EQ(record.state().levels, -2147483647 - 1);
  EXPECT_FALSE(record.state().isAlive);
  EXPECT_EQ(published.size(), 3u);
}

// A low-battery report per step: true, false or absent (the update lacks it).
enum class Low { yes, no, absent };

struct LowCase {
  const char* name;
  std::vector<Low> reports;
  int shown;       // notifications sent
  int closes;      // closes sent
  bool openAtEnd;  // the device's notification is on screen after the last report
};

TEST(DevicePowerTest, LowBatteryNotifiesFromTheSecondChangeToTrueAfterCreation) {
  const std::vector<LowCase> cases = {
      {"first true is silent", {Low::yes}, 0, 0, false},
      {"repeated true stays silent", {Low::yes, Low::yes, Low::absent, Low::yes}, 0, 0, false},
      {"false at first is no change", {Low::no, Low::no}, 0, 0, false},
      {"true, false, true notifies once", {Low::yes, Low::no, Low::yes}, 1, 0, true},
      {"absent keeps the value", {Low::yes, Low::no, Low::absent, Low::yes, Low::absent}, 1, 0, true},
      {"then false closes it", {Low::yes, Low::no, Low::yes, Low::no}, 1, 1, false},
      {"and true shows it again", {Low::yes, Low::no, Low::yes, Low::no, Low::yes}, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNotifications fake;
    UserNotificationCenter center(fake);
    DevicePower record("6787", "K2", ConnectionType::usb, &center, "Battery low");
    for (const auto low : c.reports) {
      DevicePowerRawData raw{"6787"};
      if (low != Low::absent) raw.isLowBattery = low == Low::yes;
      record.updatePower(raw);
    }
    EXPECT_EQ(static_cast<int>(fake.shown.size()), c.shown);
    EXPECT_EQ(static_cast<int>(fake.closes.size()), c.closes);
    EXPECT_EQ(!fake.open().empty(), c.openAtEnd);
    for (const auto& shown : fake.shown) {
      EXPECT_EQ(shown.title, "K2");
      EXPECT_EQ(shown.body, "Battery low");
    }
  }
}

// A device flipping its flag: the rule holds (the first change to true is silent, true shows,
// false removes), a few changes reach the screen at once, then at most one per gap, and a true
// that comes while the notification is still shown replaces it in place.
TEST(DevicePowerTest, LowBatteryFlipsArePacedAndReplaceTheShownNotification) {
  FakeNotifications fake;
  UserNotificationCenter center(fake);
  const DevicePowerRawData low{"6787", std::nullopt, std::nullopt, std::nullopt, true};
  const DevicePowerRawData fine{"6787", std::nullopt, std::nullopt, std::nullopt, false};
  {
    // A gap longer than the test: 2,000 flips make the burst's three calls and no more.
    DevicePower record("6787", "K2", ConnectionType::usb, &center, "Battery low", nullptr, {3, std::chrono::hours(1)});
    for (int i = 0; i < 2000; ++i) record.updatePower(i % 2 == 0 ? low : fine);
    EXPECT_EQ(fake.shown.size(), 2u);  // the first true is silent
    EXPECT_EQ(fake.closes.size(), 1u);
  }
  fake.shown.clear();
  fake.closes.clear();
  {
    DevicePower record("6787", "K2", ConnectionType::usb, &center, "Battery low", nullptr,
                       {3, std::chrono::milliseconds(100)});
    for (const auto& raw : {low, fine, low, fine, low, fine, low}) record.updatePower(raw);
    // Shown, closed, shown; then false and true within the gap: one replacement once it passed.
    ASSERT_EQ(fake.shown.size(), 2u);
    ASSERT_EQ(fake.closes.size(), 1u);
    ASSERT_TRUE(platform::desktop::testing::SpinUntil([&] { return fake.shown.size() == 3; }));
    EXPECT_EQ(fake.shown[2].replacesId, fake.shown[1].id);
    EXPECT_EQ(fake.closes.size(), 1u);
    EXPECT_EQ(fake.open(), std::vector<FakeNotifications::Id>{fake.shown[1].id});
    // Ending low-free: closed once the gap allows.
    record.updatePower(fine);
    ASSERT_TRUE(platform::desktop::testing::SpinUntil([&] { return fake.closes.size() == 2; }));
    EXPECT_TRUE(fake.open().empty());
    platform::desktop::testing::SpinFor(std::chrono::milliseconds(250));
    EXPECT_EQ(fake.shown.size(), 3u);
    EXPECT_EQ(fake.closes.size(), 2u);
  }
}

TEST(DevicePowerTest, OneNotificationPerProductClosedOnRelease) {
  FakeNotifications fake;
  UserNotificationCenter center(fake);
  const DevicePowerRawData low{"6787", std::nullopt, std::nullopt, std::nullopt, true};
  const DevicePowerRawData fine{"6787", std::nullopt, std::nullopt, std::nullopt, false};
  auto first = std::make_unique<DevicePower>("6787", "K2", ConnectionType::usb, &center, "Battery low");
  for (const auto& raw : {low, fine, low}) first->updatePower(raw);
  ASSERT_EQ(fake.shown.size(), 1u);
  const auto firstId = fake.shown[0].id;

  // A click on it asks for the product's page.
  std::vector<QString> pages;
  QObject::connect(&center, &UserNotificationCenter::openDevicePageRequested,
                   [&](const QString& p) { pages.push_back(p); });
  emit fake.clicked(firstId);
  EXPECT_EQ(pages, std::vector<QString>{"6787"});

  // A second record of the product shares its identifier: never two on screen.
  auto second = std::make_unique<DevicePower>("6787", "K2", ConnectionType::bluetooth, &center, "Battery low");
  for (const auto& raw : {low, fine, low}) {
    second->updatePower(raw);
    EXPECT_LE(fake.open().size(), 1u);
  }
  ASSERT_EQ(fake.shown.size(), 2u);
  EXPECT_EQ(fake.closes, std::vector<FakeNotifications::Id>{firstId});
  EXPECT_EQ(fake.open(), std::vector<FakeNotifications::Id>{fake.shown[1].id});

  first.reset();
  EXPECT_TRUE(fake.open().empty());
  second.reset();
  EXPECT_EQ(fake.closes.size(), 2u);  // nothing left to close
}

}  // namespace
}  // namespace zidi
