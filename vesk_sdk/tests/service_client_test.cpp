// The SDK's client of the device service against the fake service on a loopback port.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_device_service.h"
#include "qyx/config.h"
#include "qyx/records.h"
#include "service/service.h"
#include "test_home.h"

namespace vesk {
namespace {

using testing::FakeDeviceService;
using testing::TestConfigPath;
using testing::WritePortToConfig;

class ServiceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TestHome();
    ASSERT_TRUE(qyx::config::InitConfig().ok());
  }
  void SetUp() override { WritePortToConfig(TestConfigPath(), fake_.port()); }

  FakeDeviceService fake_;
};

TEST_F(ServiceClientTest, BaseUrlFollowsThePortInTheFile) {
  struct Case {
    int port;
    std::string want;
  } cases[] = {{1452, "http://127.0.0.1:1452"},
               {0, "http://127.0.0.1:1450"},
               {70000, "http://127.0.0.1:1450"},
               {-3, "http://127.0.0.1:1450"}};
  for (const auto& c : cases) {
    WritePortToConfig(TestConfigPath(), c.port);
    EXPECT_EQ(service::getBaseURL(), c.want) << c.port;
  }
}

TEST_F(ServiceClientTest, BaseUrlKeepsTheLastPortWhenTheFileIsUnreadable) {
  WritePortToConfig(TestConfigPath(), 1460);
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1460");
  {
    std::FILE* f = std::fopen(TestConfigPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{not json", f);
    std::fclose(f);
  }
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1460");
}

void WriteConfigText(const std::string& text) {
  const std::string tmp = TestConfigPath() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(std::rename(tmp.c_str(), TestConfigPath().c_str()), 0);
}

TEST_F(ServiceClientTest, BaseUrlReadsThePortAsAnUnsignedNumber) {
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {{"{\"port\": \"1453\"}", "http://127.0.0.1:1453"},
               {"{\"port\": 1454.0}", "http://127.0.0.1:1454"},
               {"{\"PORT\": 1455}", "http://127.0.0.1:1455"},
               {"{\"port\": \"14x\"}", "http://127.0.0.1:1450"},
               {"{\"port\": 1454.5}", "http://127.0.0.1:1450"},
               {"{\"port\": null}", "http://127.0.0.1:1450"},
               {"{}", "http://127.0.0.1:1450"}};
  for (const auto& c : cases) {
    WriteConfigText(c.file);
    EXPECT_EQ(service::getBaseURL(), c.want) << c.file;
  }
}

// No fixture: the configuration must first be read with the port already in the file.
TEST(BaseUrlTest, KeepsThePortReadAtLoadWhenTheFileTurnsUnreadable) {
  std::filesystem::create_directories(std::filesystem::path(TestConfigPath()).parent_path());
  WritePortToConfig(TestConfigPath(), 1466);
  ASSERT_TRUE(qyx::config::InitConfig().ok());
  WriteConfigText("{not json");
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1466");
}

TEST(DeviceListTest, ReadsEntriesByTheJsonRules) {
  auto list = service::ParseDeviceList(
      "[{\"pid\":6787,\"vid\":2821,\"name\":\"K\",\"sn\":\"S1\",\"dongle_sn\":\"D\","
      "\"connection_type\":\"vorn\",\"device_type\":\"keyboard\",\"with_booster\":true,\"x\":[1]},"
      "{\"PID\":1,\"Sn\":\"S2\",\"sn2\":\"no\",\"device_type\":null},null]");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.ProductID, 6787);
  EXPECT_EQ(a.VendorID, 2821);
  EXPECT_EQ(a.Name, "K");
  EXPECT_EQ(a.SerialNumber, "S1");
  EXPECT_EQ(a.DongleSN, "D");
  EXPECT_EQ(a.ConnectionType, "vorn");
  EXPECT_EQ(a.DeviceType, "keyboard");
  EXPECT_TRUE(a.WithBooster);
  EXPECT_EQ((*list)[1].ProductID, 1);
  EXPECT_EQ((*list)[1].SerialNumber, "S2");
  EXPECT_EQ((*list)[1].DeviceType, "");
  EXPECT_EQ((*list)[2].ProductID, 0);

  const char* unreadable[] = {"",
                              "{",
                              "{}",
                              "[{\"pid\":70000}]",
                              "[{\"pid\":-1}]",
                              "[{\"pid\":1.5}]",
                              "[{\"pid\":\"1\"}]",
                              "[{\"sn\":5}]",
                              "[{\"with_booster\":1}]",
                              "[5]"};
  for (const char* body : unreadable) EXPECT_FALSE(service::ParseDeviceList(body).ok()) << body;
  for (const char* empty : {"[]", "null"}) {
    auto l = service::ParseDeviceList(empty);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
  }
}

TEST_F(ServiceClientTest, KeyboardListKeepsExactlyKeyboards) {
  fake_.SetRoute("GET", "/device/list", 200,
                 "[{\"pid\":1,\"sn\":\"a\",\"device_type\":\"keyboard\"},"
                 "{\"pid\":2,\"sn\":\"b\",\"device_type\":\"Keyboard\"},"
                 "{\"pid\":3,\"sn\":\"c\",\"device_type\":\"mouse\"},"
                 "{\"pid\":4,\"sn\":\"d\",\"device_type\":\"keyboard\"}]");
  auto keyboards = service::GetConnectedKeyboardList();
  ASSERT_EQ(keyboards.size(), 2u);
  EXPECT_EQ(keyboards[0].SerialNumber, "a");
  EXPECT_EQ(keyboards[1].SerialNumber, "d");
  auto mice = service::GetConnectedMouseList();
  ASSERT_EQ(mice.size(), 1u);
  EXPECT_EQ(mice[0].SerialNumber, "c");
  ASSERT_FALSE(fake_.Requests().empty());
  EXPECT_EQ(fake_.Requests()[0].method, "GET");
  EXPECT_EQ(fake_.Requests()[0].path, "/device/list");
}

TEST_F(ServiceClientTest, UnreadableListIsEmpty) {
  fake_.SetRoute("GET", "/device/list", 200, "[{\"pid\":70000,\"device_type\":\"keyboard\"}]");
  EXPECT_TRUE(service::GetConnectedKeyboardList().empty());
  fake_.SetRoute("GET", "/device/list", 500, "[]");
  EXPECT_TRUE(service::fetchDeviceList().empty());
}

TEST_F(ServiceClientTest, SendCommandReturnsTheReplyOrNothing) {
  fake_.ScriptReply({0x12, 0x03}, {0x12, 0x03, 0x07});
  auto reply = service::SendCommand("6787", "S", {0x12, 0x03});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (service::Bytes{0x12, 0x03, 0x07}));

  fake_.ScriptStatus({0x12, 0x04}, 500, "{\"error\":\"failed to send command\"}");
  EXPECT_FALSE(service::SendCommand("6787", "S", {0x12, 0x04}).has_value());

  fake_.ScriptStatus({0x12, 0x05}, 200, "{\"resp\":null}");
  auto empty = service::SendCommand("6787", "S", {0x12, 0x05});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  fake_.ScriptStatus({0x12, 0x06}, 200, "not json");
  EXPECT_FALSE(service::SendCommand("6787", "S", {0x12, 0x06}).has_value());
}

TEST_F(ServiceClientTest, ReportListGoesInOneRequest) {
  auto reply = service::sendCommand("6787", "S", {}, {{0x01}, {0x02, 0x03}});
  ASSERT_TRUE(reply.has_value());
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"product_id\":\"6787\",\"serial_number\":\"S\",\"commands\":[\"AQ==\",\"AgM=\"]}");
}

TEST_F(ServiceClientTest, PathValuesStayOneSegment) {
  fake_.SetRoute("POST", "/device/refresh/6787/a%2F..%3Fq%23/sn", 200, "{\"sn\":\"NEW\",\"x\":\"y\"}");
  auto sn = service::refreshDeviceSN("6787", "a/..?q#");
  ASSERT_TRUE(sn.ok()) << sn.error();
  EXPECT_EQ(*sn, "NEW");
  EXPECT_TRUE(service::sendKeyEventProfileReq("..", "KeyEventSaveCurrentProfile", 0, 0, 0, 0).ok());
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/device/refresh/6787/a%2F..%3Fq%23/sn");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].path, "/device/keyevent/%2E%2E");
}

TEST_F(ServiceClientTest, RefreshSerialErrors) {
  fake_.SetRoute("POST", "/device/refresh/1/S/sn", 404, "{\"error\":\"device not found\"}");
  auto r = service::refreshDeviceSN("1", "S");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "{\"error\":\"device not found\"}");
  fake_.SetRoute("POST", "/device/refresh/2/S/sn", 200, "{\"sn\":5}");
  EXPECT_FALSE(service::refreshDeviceSN("2", "S").ok());
  fake_.SetRoute("POST", "/device/refresh/3/S/sn", 200, "{}");
  auto none = service::refreshDeviceSN("3", "S");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST_F(ServiceClientTest, DisplayEventRequestsCarryTheirRecord) {
  qyx::records::HWInfoEvent time_event;
  time_event.EventName = "time_event";
  time_event.Is24Clock = true;
  ASSERT_TRUE(service::sendStartHWInfoEventReq("6787", "S", {time_event}, 1000).ok());
  ASSERT_TRUE(service::sendStopHWInfoEventReq("6787", "S", {}, 0).ok());
  fake_.SetRoute("POST", "/event/stop", 400, "{\"error\":\"bad\"}");
  EXPECT_FALSE(service::sendStopHWInfoEventReq("6787", "S", {}, 0).ok());
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/event/start");
  EXPECT_EQ(requests[0].body,
            "{\"product_id\":\"6787\",\"serial_number\":\"S\",\"events\":[{\"event_name\":"
            "\"time_event\",\"is_24_clock\":true}],\"duration\":1000}");
  EXPECT_EQ(requests[1].path, "/event/stop");
  EXPECT_EQ(requests[1].body, "{\"product_id\":\"6787\",\"serial_number\":\"S\"}");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(ServiceClientTest, EveryRequestUsesItsRouteAndPostsJson) {
  qyx::records::KeyEventButton button{1, 2, "3", 0, 0};
  service::SendCommand("6787", "S1", {0x51, 0x31});
  service::sendKeyEventCommand("6787", "S1", {button});
  service::sendKeyEventProfileReq("S1", "KeyEventSaveCurrentProfile", 0, 0, 0, 0);
  service::sendStartHWInfoEventReq("6787", "S1", {}, 0);
  service::sendStopHWInfoEventReq("6787", "S1", {}, 0);
  (void)service::refreshDeviceSN("6787", "S1");
  service::fetchDeviceList();
  std::vector<std::string> seen;
  for (const auto& r : fake_.Requests()) seen.push_back(r.method + " " + r.path + " " + r.content_type);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /device/send application/json",
                      "POST /device/keyevent application/json",
                      "POST /device/keyevent/S1 application/json",
                      "POST /event/start application/json",
                      "POST /event/stop application/json",
                      "POST /device/refresh/6787/S1/sn application/json",
                      "GET /device/list ",
                  }));
}

}  // namespace
}  // namespace vesk
