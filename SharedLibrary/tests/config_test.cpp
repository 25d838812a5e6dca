/*
 * Tests the config.json lookups against real files in a temporary folder that XDG_DATA_HOME points
 * to. A typical test writes a document, calls the reader and compares the value or the
 * ConfigError; as every call reads the file anew, one test can rewrite it and look again. The log
 * switch is tested here as well because it is read from the same file.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/VESKConfig.h"
#include "SharedLibrary/tests/recording_log.h"
#include "tests/support/fifo.h"
#include "tests/support/port_cases.h"

namespace vesk::shared {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Spelled out instead of built from the header's constants, so that a changed text or code there
// shows up as a failure here.
const ConfigError kParseError{"Error: Could not parse the JSON data", 10404};

class ConfigReaderTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { test::WriteFile(dir_.path() + "/VESK/config.json", text); }

  TempDir dir_;
  // Has to follow dir_, because its initialiser asks dir_ for the path.
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path()};
};

TEST_F(ConfigReaderTest, MissingFileIsTheParseError) {
  auto value = VESKConfig::readConfigValue("port");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), kParseError);
}

TEST_F(ConfigReaderTest, UnreadableDocumentsAreTheParseError) {
  // These cover an absent key, a top level that is an array or a text, an empty file, truncated
  // JSON, plain text, and a key that differs only in case. All of them end in the same error, so a
  // caller cannot tell them apart.
  const char* documents[] = {"{}", "[]", R"([{"port": 1450}])", "", "{\"port\": 14", "not json", "\"port\"",
                             R"({"Port": 1451})"};
  for (const char* document : documents) {
    write(document);
    auto value = VESKConfig::readConfigValue("port");
    ASSERT_FALSE(value) << document;
    EXPECT_EQ(value.error(), kParseError) << document;
  }
}

TEST_F(ConfigReaderTest, ValuesComeBackWithTheirJsonType) {
  write(R"({"port": 1451, "sdk_port": "1452", "n": null, "f": 6.0,
            "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": "9013"})");
  auto port = VESKConfig::readConfigValue("port");
  ASSERT_TRUE(port);
  EXPECT_EQ(port.value(), nlohmann::json(1451));
  EXPECT_EQ(port.asInteger(), 1451);

  auto text = VESKConfig::readConfigValue("sdk_port");
  ASSERT_TRUE(text);
  EXPECT_EQ(text.asText(), "1452");
  EXPECT_EQ(text.asInteger(), std::nullopt);

  auto null = VESKConfig::readConfigValue("n");
  ASSERT_TRUE(null);
  // A stored null counts as found, so the lookup succeeds; only an absent key is an error.
  EXPECT_TRUE(null.value().is_null());

  // 6.0 is a JSON float, so asInteger refuses it although its value is whole.
  EXPECT_EQ(VESKConfig::readConfigValue("f").asInteger(), std::nullopt);
  EXPECT_EQ(VESKConfig::readConfigValue("hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport").asText(),
            "9013");
  // Keys are exact: case and surrounding space count.
  EXPECT_EQ(VESKConfig::readConfigValue("PORT").error(), kParseError);
  EXPECT_EQ(VESKConfig::readConfigValue(" port").error(), kParseError);
}

// The framework port is text by the shared port rule; any other value names none.
TEST_F(ConfigReaderTest, FrameworkPortByTheSharedRule) {
  for (const auto& c : qyx::testing::kPortTextCases) {
    // An absent port compares as 0 here, so a case that names no port has to carry 0.
    const auto port = FrameworkPort(ConfigValue(nlohmann::json(std::string(c.text))));
    EXPECT_EQ(port.value_or(0), c.port) << c.text;
  }
  for (const auto& c : qyx::testing::kPortValueCases) {
    // FrameworkPort takes text only, so a JSON number gives nothing even where DeviceServicePort
    // would accept it.
    EXPECT_EQ(FrameworkPort(ConfigValue(nlohmann::json::parse(c.text))), std::nullopt) << c.text;
  }
  EXPECT_EQ(FrameworkPort(ConfigValue(nlohmann::json(std::string(100000, '9')))), std::nullopt);
  // An error holds no value, so asText gives nothing and a failed lookup ends as no port.
  EXPECT_EQ(FrameworkPort(ConfigValue(kParseError)), std::nullopt);
  write(R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": "3000"})");
  EXPECT_EQ(FrameworkPort(), 3000);
  write(R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": "3000x"})");
  EXPECT_EQ(FrameworkPort(), std::nullopt);
}

TEST_F(ConfigReaderTest, EveryCallReadsTheFileAnew) {
  write(R"({"port": 1450})");
  EXPECT_EQ(VESKConfig::readConfigValue("port").asInteger(), 1450);
  write(R"({"port": 1451})");
  EXPECT_EQ(VESKConfig::readConfigValue("port").asInteger(), 1451);
}

TEST_F(ConfigReaderTest, NoApplicationSupportFolder) {
  ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
  // By the XDG convention an unset XDG_DATA_HOME falls back to a folder under HOME, so HOME must
  // be emptied as well.
  ScopedEnv noHome("HOME", "");
  auto value = VESKConfig::readConfigValue("port");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), (ConfigError{"Application Support Not found", 10404}));
}

TEST_F(ConfigReaderTest, HostileFiles) {
  // Deeply nested, huge, and truncated documents fail cleanly.
  write(std::string(100000, '[') + std::string(100000, ']'));
  // The brackets balance, but the top level is an array and not an object.
  EXPECT_EQ(VESKConfig::readConfigValue("port").error(), kParseError);
  // The padding alone is kMaxFileSize bytes, so the text around it pushes the file over the limit,
  // although it is valid JSON and holds the port.
  write("{\"port\": 1450, \"pad\": \"" + std::string(VESKConfig::kMaxFileSize, 'x') + "\"}");
  EXPECT_EQ(VESKConfig::readConfigValue("port").error(), kParseError);
  write("{\"port\": 1450, \"deep\": " + std::string(50000, '[') + std::string(50000, ']') + "}");
  // Depth alone is no fault: this document is an object of about 100,000 bytes, well under the
  // limit, and its port is found.
  EXPECT_EQ(VESKConfig::readConfigValue("port").asInteger(), 1450);
  write(R"({"port": 1450, "name": "\u00)");
  EXPECT_EQ(VESKConfig::readConfigValue("port").error(), kParseError);
}

// A FIFO in the file's place would hold the caller (the device fetcher, whose stop cannot
// interrupt a read) for as long as no writer comes; it is the parse error at once.
TEST_F(ConfigReaderTest, FifoInThePlaceOfTheFileIsTheParseErrorWithoutWaiting) {
  qyx::testing::Fifo fifo(dir_.path() + "/VESK/config.json");
  ASSERT_TRUE(fifo.ok());
  // ConfigValue has no default constructor, so the optional carries the result out of the lambda.
  std::optional<ConfigValue> value;
  EXPECT_TRUE(qyx::testing::ReturnsWithin(fifo, [&] { value = VESKConfig::readConfigValue("port"); }));
  ASSERT_TRUE(value.has_value());
  ASSERT_FALSE(*value);
  EXPECT_EQ(value->error(), kParseError);
}

TEST_F(ConfigReaderTest, LogSwitchIsOnOnlyForTheInteger6) {
  const std::string key = R"("hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog")";
  // Only exactly the integer 6: no other integer (1 as "true", -6 by its magnitude, 2^32 + 6 by
  // its low bits), no text, no other kind of value.
  const std::pair<std::string, bool> values[] = {
      {"6", true},     {"0", false},          {"1", false},    {"-6", false},   {"5", false},
      {"7", false},    {"60", false},         {"4294967302", false}, {"-4294967290", false},
      {"\"6\"", false}, {"true", false},      {"null", false}, {"[6]", false},  {R"({"value": 6})", false},
  };
  for (const auto& [value, on] : values) {
    // The value goes in as raw JSON, so a text case brings its own quotes. -4294967290 is 6 -
    // 2^32, whose low 32 bits are also 6.
    write("{" + key + ": " + value + "}");
    EXPECT_EQ(VESKLog::fileLoggingConfigured(), on) << value;
  }
  write(R"({"HKEY_LOCAL_MACHINE\\software\\vesk\\ferrodock diagnosis\\enablelog": 6})");
  EXPECT_FALSE(VESKLog::fileLoggingConfigured()) << "the key is case-sensitive";
  write("{}");
  EXPECT_FALSE(VESKLog::fileLoggingConfigured());
}

}  // namespace
}  // namespace vesk::shared
