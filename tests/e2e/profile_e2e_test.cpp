// Profile requests and button assignments through the real service and the device simulator:
// what reaches the maker folder and the device, and what is refused before anything does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;
using qyx::testing::WriteFile;

constexpr const char* kProfileTypes[] = {"KeyEventSetGamingMode",     "KeyEventSetCurrentLever",
                                         "KeyEventResetAllProfiles",  "KeyEventSetCurrentProfile",
                                         "KeyEventSaveCurrentProfile", "KeyEventResetCurrentProfile"};

class ProfileE2ETest : public qyx::e2e::E2ETest {
 protected:
  std::string Folder() const { return dir_ + "/data/VESK"; }

  void StartService() {
    E2ETest::StartService();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
  }

  // Plugs a keyboard and waits until the service lists it and has loaded its profiles.
  std::string PlugKeyboard(const std::string& serial, const std::string& file_name, const char* preset = "keyboard",
                           int pid = 6787) {
    const std::string id = Ctl({{"cmd", "plug"}, {"preset", preset}, {"pid", pid}, {"serial", serial}}).value("id", "");
    EXPECT_TRUE(WaitFor([&] {
      auto res = client_->Get("/device/list");
      return res && res->body.find("\"sn\":\"" + serial + "\"") != std::string::npos &&
             std::filesystem::exists(Folder() + "/" + file_name);
    }));
    return id;
  }

  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    auto res = client_->Post(path, body, "application/json");
    return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
  }

  std::pair<int, std::string> Profile(const std::string& serial, const std::string& type) {
    return Post("/device/keyevent/" + serial, json{{"type", type}}.dump());
  }

  std::set<std::string> FolderNames() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Folder())) names.insert(e.path().filename().string());
    return names;
  }

  std::unique_ptr<httplib::Client> client_;
};

// A device whose serial is "config" would have its profiles saved over config.json: the service's
// port, the framework port and the diagnosis folder gone. The keyboard receiver 6789 keeps the
// serial the system gives it, whatever its text.
TEST_F(ProfileE2ETest, ProfilesOfTheSerialConfigNeverReplaceConfigJson) {
  StartDevsim();
  StartService();
  PlugKeyboard("config", "636f6e666967.json", "keyboard_receiver", 6789);
  const json before = json::parse(ReadFile(ConfigPath()));
  EXPECT_EQ(Profile("config", "KeyEventResetAllProfiles"), std::pair(200, std::string(R"({"status":"ok"})")));
  EXPECT_EQ(Profile("config", "KeyEventSaveCurrentProfile"), std::pair(200, std::string(R"({"status":"ok"})")));
  EXPECT_EQ(json::parse(ReadFile(ConfigPath())), before);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto res = client_->Get("/config/port");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(port_));
  const json profiles = json::parse(ReadFile(Folder() + "/636f6e666967.json"));
  EXPECT_EQ(profiles.size(), 6u);
}

// Serials no device ever had made one file each, without bound. A serial with a file (a device of
// an earlier life) is still served.
TEST_F(ProfileE2ETest, ProfileRequestsForSerialsNoDeviceHadAnswer404AndWriteNothing) {
  StartDevsim();
  WriteFile(dir_ + "/data/VESK/EARLIER.json", R"({"1":{"gamingMode":{"cmdTab":true,"cmdQ":true}}})");
  StartService();
  const std::set<std::string> names = FolderNames();
  for (const std::string serial : {"NEVERSEEN", "config"}) {
    for (const char* type : kProfileTypes) {
      SCOPED_TRACE(serial + " " + type);
      EXPECT_EQ(Profile(serial, type), std::pair(404, std::string(R"({"error":"device not found"})")));
    }
  }
  EXPECT_EQ(FolderNames(), names);

  EXPECT_EQ(Profile("EARLIER", "KeyEventResetAllProfiles").first, 200);
  EXPECT_EQ(Profile("EARLIER", "KeyEventSaveCurrentProfile").first, 200);
  const json saved = json::parse(ReadFile(Folder() + "/EARLIER.json"));
  EXPECT_EQ(saved["1"]["gamingMode"], json::parse(R"({"cmdTab":false,"cmdQ":false})"));
}

// Thousands of buttons held the one command lock for seconds, one device write each.
TEST_F(ProfileE2ETest, MoreButtonsThanTheLargestDeviceHasKeysSendNothing) {
  StartDevsim();
  StartService();
  PlugKeyboard("KBCAP0000001", "KBCAP0000001.json");
  auto body = [](size_t count) {
    json buttons = json::array();
    for (size_t i = 0; i < count; ++i) buttons.push_back({{"button_function", 0}, {"source_key", 1}});
    return json{{"product_id", "6787"}, {"serial_number", "KBCAP0000001"}, {"buttons", buttons}}.dump();
  };
  Ctl({{"cmd", "clear_writes"}});
  const auto refused = Post("/device/keyevent", body(20000));
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(json::parse(refused.second, nullptr, false)["error"].get<std::string>().rfind("at most ", 0), 0u)
      << refused.second;
  EXPECT_EQ(Ctl({{"cmd", "writes"}})["writes"].size(), 0u);
  // The same request with one button reaches the device.
  EXPECT_EQ(Post("/device/keyevent", body(1)).first, 200);
  EXPECT_EQ(Ctl({{"cmd", "writes"}})["writes"].size(), 1u);
}

}  // namespace
