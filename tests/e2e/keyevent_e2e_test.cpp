// Input reports of simulated devices through the real service: each arrives at a recorder of
// GET /alert as its device event; profile requests change the saved profile file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx/records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/framework_stand_in.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using qyx::e2e::ListensOn;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;
using qyx::testing::WriteFile;

constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";

// The real service and simulator; reports injected into a device reach the recorder as alerts.
class KeyEventE2ETest : public qyx::e2e::E2ETest {
 protected:
  // The port has to be in the config file before the service is launched, so the file is written
  // first. A failed ASSERT inside a helper only leaves that helper, hence the HasFatalFailure
  // checks between the steps.
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    WriteFile(ConfigPath(), json{{kFrameworkPortKey, std::to_string(alerts_.port())}}.dump());
    StartDevsim();
    if (HasFatalFailure()) return;
    LaunchService();
  }

  // Plugs a device and waits until the service has loaded its profile file.
  std::string Plug(const char* preset, int pid, const std::string& serial) {
    // An answer without an id gives an empty string. The check below is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    const std::string id = Ctl({{"cmd", "plug"}, {"preset", preset}, {"pid", pid}, {"serial", serial}}).value("id", "");
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/data/VESK/" + serial + ".json"); }));
    return id;
  }

  // Injects one input report (report id 0x04 first) and waits for `count` alerts in all.
  std::vector<std::string> Inject(const std::string& id, const std::string& hex, size_t count) {
    // `count` is the total since the fixture was built, not the number this report adds. The list
    // is read again after the wait, so a surplus alert that has already arrived makes the caller's
    // comparison fail.
    Ctl({{"cmd", "inject"}, {"id", id}, {"data", "04" + hex}});
    EXPECT_TRUE(WaitFor([&] { return alerts_.alerts().size() >= count; })) << hex;
    return alerts_.alerts();
  }

  // Built with the fixture, so its port is known by the time SetUp writes it.
  qyx::testing::FrameworkStandIn alerts_;
};

// The device key is the pid the test plugs, 6787 here and 6802 in Ms; the texts are compared
// whole, so tag order and zero padding count.
std::string Kb(const std::string& inner) {
  return "<root><device_type key=\"2\"><device key=\"6787\">" + inner + "</device></device_type></root>";
}
std::string Ms(const std::string& inner) {
  return "<root><device_type key=\"1\"><device key=\"6802\">" + inner + "</device></device_type></root>";
}

// `want` keeps growing, so every step also checks that earlier alerts are unchanged. In the last
// report 0xa3 splits into function 10 and subfunction 3, and 0x07 is the parameter.
TEST_F(KeyEventE2ETest, KeyboardReportsArriveAsAlerts) {
  const std::string id = Plug("keyboard", 6787, "KB0000000001");
  std::vector<std::string> want;
  const struct {
    const char* hex;
    std::string event;
  } steps[] = {
      {"70000004", Kb("<sn>KB0000000001</sn><cmd>1</cmd><col>20</col><row>2</row><state>1</state>")},
      {"91000003", Kb("<cmd>100</cmd><lever_index>3</lever_index>")},
      {"8105", Kb("<sn>KB0000000001</sn><cmd>002</cmd><keyboardisalive>1</keyboardisalive>")},
      {"940000a307", Kb("<sn>KB0000000001</sn><cmd>104</cmd><amoled_function>10</amoled_function>"
                        "<subfunction>3</subfunction><parameter>7</parameter>")},
  };
  for (const auto& step : steps) {
    want.push_back(step.event);
    EXPECT_EQ(Inject(id, step.hex, want.size()), want);
  }
}

TEST_F(KeyEventE2ETest, MouseReportsArriveAsAlertsInOrder) {
  const std::string id = Plug("mouse", 6802, "MS0000000001");
  auto key = [](int col, int row, int state) {
    return Ms("<sn>MS0000000001</sn><cmd>001</cmd><col>" + std::to_string(col) + "</col><row>" + std::to_string(row) +
              "</row><state>" + std::to_string(state) + "</state>");
  };
  std::vector<std::string> want{
      Ms("<sn>MS0000000001</sn><cmd>007</cmd><channel>3</channel><dpi_x>800</dpi_x><dpi_y>1600</dpi_y>")};
  // The resolutions are little-endian: 20 03 is 0x0320 = 800 and 40 06 is 0x0640 = 1600.
  EXPECT_EQ(Inject(id, "120805000220034006", 1), want);
  // One report can raise several alerts: 0x03 has bits 0 and 1 set, which gives rows 0 and 1 of
  // column 16, so the total goes from 1 to 3.
  want.insert(want.end(), {key(16, 0, 1), key(16, 1, 1)});
  EXPECT_EQ(Inject(id, "1201000003", 3), want);
  want.insert(want.end(), {key(16, 0, 0), key(16, 1, 0)});  // in the order they were held
  EXPECT_EQ(Inject(id, "1201000000", 5), want);
}

TEST_F(KeyEventE2ETest, ProfileRequestsChangeTheSavedFile) {
  Plug("keyboard", 6787, "KB0000000002");
  // SetUp does not fill in a port for the client here, so the test polls the config file and also
  // checks that this very process listens there.
  ASSERT_TRUE(WaitFor([&] {
    const int port = ConfigPort();
    return port > 0 && ListensOn(service_->pid(), port);
  }));
  const int port = ConfigPort();
  httplib::Client client("127.0.0.1", port);
  auto post = [&](const std::string& body) {
    // No response at all becomes -1, which matches no HTTP status.
    auto res = client.Post("/device/keyevent/KB0000000002", body, "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(post(R"({"type":"KeyEventSetGamingMode","disable_cmd_Q":1,"disable_cmd_tab":1})"), 200);
  EXPECT_EQ(post(R"({"type":"KeyEventSaveCurrentProfile"})"), 200);
  // Read without waiting: the save must have reached the file before its 200 is sent. The search
  // below depends on key order and indentation too.
  const std::string saved = ReadFile(dir_ + "/data/VESK/KB0000000002.json");
  EXPECT_NE(saved.find("\"cmdTab\": true,\n      \"cmdQ\": true"), std::string::npos) << saved;
  EXPECT_EQ(post(R"({"type":"Other"})"), 400);
}

}  // namespace

namespace {

// A framework that takes every alert and never answers (until the test ends).
class HungFrameworkE2ETest : public qyx::e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    WriteFile(ConfigPath(), json{{kFrameworkPortKey, std::to_string(hung_.port())}}.dump());
    StartDevsim();
    if (HasFatalFailure()) return;
    StartService();
  }

  // Five minutes is far beyond the time limits in the test below, so no alert is answered while it
  // measures.
  qyx::testing::FrameworkStandIn hung_{std::chrono::minutes(5)};
};

// Bluetooth input reports and exchange replies share the central's callback thread: a flood of
// reports whose alerts never come back must not hold up the replies.
TEST_F(HungFrameworkE2ETest, BluetoothSendsAnswerPromptlyThroughAReportFlood) {
  const std::string serial = "BT0000000001";
  const std::string id = Ctl({{"cmd", "plug"},
                              {"preset", "bt_keyboard"},
                              {"pid", 6791},
                              {"serial", serial},
                              {"name", "VESK Strata K2 Keyboard"}})
                             .value("id", "");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/data/VESK/" + serial + ".json"); }));
  httplib::Client client("127.0.0.1", port_);
  // Much longer than the one second allowed below, so a slow reply is reported with its duration
  // instead of as a missing response.
  client.set_read_timeout(std::chrono::seconds(20));
  // Unlike Inject, the data goes in without a leading 04.
  for (int i = 0; i < 300; ++i) Ctl({{"cmd", "bt_notify"}, {"id", id}, {"data", "8105"}});
  // The second byte differs each time, so no two sends carry the same command.
  for (uint8_t second : {0x20, 0x21, 0x22, 0x23, 0x24}) {
    std::vector<uint8_t> command(64, 0);
    command[0] = 0x51;
    command[1] = second;
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Post("/device/send",
                           json{{"product_id", "6791"},
                                {"serial_number", serial},
                                {"command", qyx::records::EncodeBase64(command)}}
                               .dump(),
                           "application/json");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    // The braces turn the byte into an int; a uint8_t would be printed as a character.
    EXPECT_EQ(res->status, 200) << "send " << int{second};
    EXPECT_LT(took, std::chrono::seconds(1)) << "send " << int{second};
  }
}

}  // namespace
