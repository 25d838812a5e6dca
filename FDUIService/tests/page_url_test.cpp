#include "FDUIService/ViewModel/PageURL.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using vesk::shared::ConnectionType;
using vesk::shared::Device;

Device MakeDevice(std::int64_t pid, std::string sn, ConnectionType connection, std::string dongle = "") {
  Device d;
  d.productID = pid;
  d.serialNumber = std::move(sn);
  d.connectionType = connection;
  d.dongleSerialNumber = std::move(dongle);
  return d;
}

struct UrlCase {
  const char* what;
  Device device;
  const char* expected;
};

TEST(PageUrlTest, AddressTable) {
  const UrlCase cases[] = {
      {"usb", MakeDevice(513, "S1", ConnectionType::usb), "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1"},
      {"vorn adds the receiver", MakeDevice(513, "S1", ConnectionType::vorn, "R1"),
       "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1&dongleSN=R1"},
      {"wireless has no receiver", MakeDevice(513, "S1", ConnectionType::wireless, "R1"),
       "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1"},
      {"bluetooth has no receiver", MakeDevice(513, "S1", ConnectionType::bluetooth, "R1"),
       "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1"},
      {"plus and space encoded", MakeDevice(6787, "A+B C", ConnectionType::usb),
       "http://127.0.0.1:1042/6787?isMAC=14&deviceSN=A%2BB%20C"},
      {"query delimiters encoded", MakeDevice(6787, "a&b=c#d/é", ConnectionType::vorn, "x?y"),
       "http://127.0.0.1:1042/6787?isMAC=14&deviceSN=a%26b%3Dc%23d%2F%C3%A9&dongleSN=x%3Fy"},
      {"unreserved kept", MakeDevice(1, "Az09-._~", ConnectionType::usb),
       "http://127.0.0.1:1042/1?isMAC=14&deviceSN=Az09-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageURL(c.device, "1042"), c.expected) << c.what;
  }
}

TEST(PageUrlTest, PortByTheSharedRuleElseTheDefault) {
  using vesk::shared::ConfigError;
  using vesk::shared::ConfigValue;
  // The port as the shared reader gives it (its table: SharedLibrary's config test), in decimal.
  for (const auto& [text, expected] : {std::pair{"3000", "3000"}, {"01042", "1042"}, {"65535", "65535"}}) {
    EXPECT_EQ(frameworkPort(ConfigValue(nlohmann::json(text))), expected) << text;
  }
  // None there: the default.
  const ConfigValue others[] = {
      ConfigValue(nlohmann::json(" 3000")),
      ConfigValue(nlohmann::json("0")),
      ConfigValue(nlohmann::json(1450)),
      ConfigValue(nlohmann::json(std::string(100000, '9'))),
      ConfigValue(nlohmann::json(nullptr)),
      ConfigValue(ConfigError{"Error: Could not parse the JSON data", 10404}),
  };
  for (const auto& value : others) {
    EXPECT_EQ(frameworkPort(value), "1042") << (value.ok() ? value.value().dump().substr(0, 40) : "error");
  }
}

TEST(PageUrlTest, ReadsThePortFromConfigEachTime) {
  qyx::testing::TempHome home;
  const auto device = std::optional<Device>(MakeDevice(513, "S1", ConnectionType::usb));
  EXPECT_EQ(pageURL(device), "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1");
  qyx::testing::WriteFile(home.ConfigPath(), R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport":"3000"})");
  EXPECT_EQ(pageURL(device), "http://127.0.0.1:3000/513?isMAC=14&deviceSN=S1");
  qyx::testing::WriteFile(home.ConfigPath(), R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport":3000})");
  EXPECT_EQ(pageURL(device), "http://127.0.0.1:1042/513?isMAC=14&deviceSN=S1");
}

TEST(PageUrlTest, NoDeviceGivesTheBlankPage) {
  EXPECT_EQ(pageURL(std::nullopt), "about:blank");
}

}  // namespace
}  // namespace fdui
