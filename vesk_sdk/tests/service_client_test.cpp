// The SDK's client of the device service against the fake service on a loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// Each test gets a fixture of its own and with it a new fake service, so the request counts and
// indexes checked below start from nothing.
class ServiceClientTest : public ::testing::Test {
 protected:
  // The configuration is initialised once for the whole suite, after the test home has been set
  // up.
  static void SetUpTestSuite() {
    testing::TestHome();
    ASSERT_TRUE(qyx::config::InitConfig().ok());
  }
  // Rewrites the port before each test, since the fake service is new each time and some tests
  // leave an unreadable file or a foreign port behind.
  void SetUp() override { WritePortToConfig(TestConfigPath(), fake_.port()); }

  FakeDeviceService fake_;
};

// A port outside the valid range gives the default 1450, not the last good one: 1452 is read
// first, yet the cases after it don't return it.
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

// A file that doesn't parse is treated differently from one with a bad port: the last port read,
// 1460, stays in use instead of the default 1450.
TEST_F(ServiceClientTest, BaseUrlKeepsTheLastPortWhenTheFileIsUnreadable) {
  WritePortToConfig(TestConfigPath(), 1460);
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1460");
  {
    std::FILE* f = std::fopen(TestConfigPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{not json", f);
    // Closing flushes the text, so the next read finds the broken JSON on disk.
    std::fclose(f);
  }
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1460");
}

// Writes a temporary file beside the configuration and renames it over the old one, so a reader
// sees either the old text or the new one, never a part. The file gets a new inode. A failed
// assertion leaves only this helper; the calling test goes on.
void WriteConfigText(const std::string& text) {
  const std::string tmp = TestConfigPath() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(std::rename(tmp.c_str(), TestConfigPath().c_str()), 0);
}

// A quoted number, a whole number written as 1454.0 and a key in capitals are all accepted. Text
// such as "14x", a fraction, null and a missing key give 1450, even though 1455 was read just
// before them.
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

// Opens of config.json, as an inotify watch on its folder sees them.
class ConfigOpens {
 public:
  // The descriptor must be non-blocking: Take() reads until nothing is left, and would otherwise
  // hang on the last read.
  ConfigOpens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folder is watched, not the file, because a rename puts a new inode in place and a watch
    // on the old file would miss its opens.
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, std::filesystem::path(TestConfigPath()).parent_path().c_str(), IN_OPEN);
    }
  }
  ~ConfigOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The opens since the last call.
  int Take() {
    // Drains all pending events and counts the opens of the configuration file, so each call
    // starts again from zero. Opens made by the test itself count too, which is why tests call
    // this once and drop the result before measuring.
    int opens = 0;
    // The buffer is read through `inotify_event` pointers and so needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // The exact name leaves out opens of the temporary file in the same folder. An event about
        // the folder itself has no name and a `len` of 0.
        if (event->len > 0 && std::string(event->name) == "config.json") ++opens;
        // Records vary in length: `len` counts the name with its padding, and the next record
        // starts right after it.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int fd_;
};

// Writes the file in place (same inode) or through a rename (a new one).
void WriteInPlace(const std::string& text) {
  // Mode "w" empties the existing file and keeps its inode, unlike the rename in
  // WriteConfigText().
  std::FILE* f = std::fopen(TestConfigPath().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Sets the file's modification time.
void SetModified(const timespec& when) {
  // The call takes the access time and the modification time; both are set to the same value.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, TestConfigPath().c_str(), times, 0), 0);
}

// Gives a time ten seconds back whose nanoseconds are exactly those passed in, not added to the
// clock's. They must lie between 0 and 999,999,999.
timespec TenSecondsAgo(long nanoseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec - 10, nanoseconds};
}

// Each command asks for the port: the file is read again only when it changed.
TEST_F(ServiceClientTest, TheFileIsReadAgainOnlyWhenItChanged) {
  ConfigOpens opens;
  ASSERT_TRUE(opens.ok());
  WriteConfigText("{\"port\": 41001}");
  // Ages the file, so the calls below meet one that was not written just now. The count of no
  // further opens is checked for such a file only.
  SetModified(TenSecondsAgo(0));
  // Drops the events up to here, so the next count covers only what getBaseURL() opens.
  opens.Take();
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:41001");
  EXPECT_EQ(opens.Take(), 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:41001");
  EXPECT_EQ(opens.Take(), 0);
  WriteConfigText("{\"port\": 41002}");
  // This file keeps its fresh time; only the first read after the change is counted.
  opens.Take();
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:41002");
  EXPECT_EQ(opens.Take(), 1);
}

// A change that leaves all but one of inode, size and modification time (to the nanosecond) as
// they were is still seen, and so is each of many rewrites in quick succession (in place or by a
// rename, of the same size: on a file system with a coarse clock all three may stay).
TEST_F(ServiceClientTest, EveryChangeOfTheFileIsSeen) {
  // Both times share the same second and differ only in nanoseconds, 111 against 222, so a
  // comparison by whole seconds would miss the first case.
  const timespec before = TenSecondsAgo(111);
  const timespec other_nanoseconds{before.tv_sec, 222};
  struct Case {
    const char* name;
    std::function<void()> change;
    int port;
  } cases[] = {
      {"same inode and size, other nanoseconds",
       [&] {
         WriteInPlace("{\"port\": 41012}");
         // Setting the time has to follow the write, because writing changes it.
         SetModified(other_nanoseconds);
       },
       41012},
      {"same inode and time, other size",
       [&] {
         // 4112 has one digit fewer than 41011, so the size alone changes.
         WriteInPlace("{\"port\": 4112}");
         SetModified(before);
       },
       4112},
      {"same size and time, other inode",
       [&] {
         // The port has five digits as before, so size and time match and only the inode is new.
         WriteConfigText("{\"port\": 41013}");
         SetModified(before);
       },
       41013},
  };
  for (const auto& c : cases) {
    // Every case starts from the same text and time, and the read below makes the client know this
    // state before it is changed.
    WriteInPlace("{\"port\": 41011}");
    SetModified(before);
    ASSERT_EQ(service::getBaseURL(), "http://127.0.0.1:41011") << c.name;
    c.change();
    EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:" + std::to_string(c.port)) << c.name;
  }
  // The port changes on every round while the length stays the same. Four rounds make a cycle:
  // 41020 and 41021 in place, then 41020 and 41021 by rename. No time is set here, so the file
  // keeps what the system's clock gives it.
  for (int i = 0; i < 200; ++i) {
    const int port = 41020 + i % 2;
    if (i % 4 < 2) {
      WriteInPlace("{\"port\": " + std::to_string(port) + "}");
    } else {
      WriteConfigText("{\"port\": " + std::to_string(port) + "}");
    }
    ASSERT_EQ(service::getBaseURL(), "http://127.0.0.1:" + std::to_string(port)) << i;
  }
}

// No fixture: the configuration must first be read with the port already in the file.
TEST(BaseUrlTest, KeepsThePortReadAtLoadWhenTheFileTurnsUnreadable) {
  // No fixture has prepared the folder for this test, so it is created here.
  std::filesystem::create_directories(std::filesystem::path(TestConfigPath()).parent_path());
  WritePortToConfig(TestConfigPath(), 1466);
  ASSERT_TRUE(qyx::config::InitConfig().ok());
  // getBaseURL() is not called before the file breaks, so 1466 can only come from the load in
  // InitConfig().
  WriteConfigText("{not json");
  EXPECT_EQ(service::getBaseURL(), "http://127.0.0.1:1466");
}

// Keys match in any case ("PID", "Sn"), and unknown ones such as "x" and "sn2" are skipped. A null
// field keeps its empty value, and a null entry stays in the list as an empty device instead of
// being dropped.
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

  // One bad entry fails the whole list. Types are strict: a quoted "1" is refused as a product id,
  // although the configuration accepts a quoted port.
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
  // null counts as an empty list, whereas an empty body or an object is an error.
  for (const char* empty : {"[]", "null"}) {
    auto l = service::ParseDeviceList(empty);
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(l->empty());
  }
}

// The type is compared with its case, so "Keyboard" is left out, and the devices that remain keep
// the service's order.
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

// A caller can't tell a failure from having no devices: one product id out of range empties the
// whole list, and an error status gives the same result.
TEST_F(ServiceClientTest, UnreadableListIsEmpty) {
  fake_.SetRoute("GET", "/device/list", 200, "[{\"pid\":70000,\"device_type\":\"keyboard\"}]");
  EXPECT_TRUE(service::GetConnectedKeyboardList().empty());
  fake_.SetRoute("GET", "/device/list", 500, "[]");
  EXPECT_TRUE(service::fetchDeviceList().empty());
}

// No value means failure, by an error status or a body that isn't JSON. A null "resp" is a success
// with no bytes, so callers must check for a value before they look at the length.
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

// Each report is encoded in base64 on its own: 01 becomes "AQ==" and 02 03 becomes "AgM=". The
// empty single command adds no key to the body.
TEST_F(ServiceClientTest, ReportListGoesInOneRequest) {
  auto reply = service::sendCommand("6787", "S", {}, {{0x01}, {0x02, 0x03}});
  ASSERT_TRUE(reply.has_value());
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"product_id\":\"6787\",\"serial_number\":\"S\",\"commands\":[\"AQ==\",\"AgM=\"]}");
}

// Slash, question mark and hash are escaped so that the serial can't add a segment, a query or a
// fragment. Dots inside a longer value stay, but a value of just ".." is escaped whole, as it
// would otherwise mean the parent path.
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

// On an error status the body becomes the error text unchanged. A serial that isn't a string is an
// error, but a missing one succeeds with an empty string, which callers have to tell from a real
// serial.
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

// Unset values are left out of the body: the event carries only its name and clock flag, and a
// stop without events or duration sends neither key.
TEST_F(ServiceClientTest, DisplayEventRequestsCarryTheirRecord) {
  qyx::records::HWInfoEvent time_event;
  time_event.EventName = "time_event";
  time_event.Is24Clock = true;
  ASSERT_TRUE(service::sendStartHWInfoEventReq("6787", "S", {time_event}, 1000).ok());
  ASSERT_TRUE(service::sendStopHWInfoEventReq("6787", "S", {}, 0).ok());
  fake_.SetRoute("POST", "/event/stop", 400, "{\"error\":\"bad\"}");
  EXPECT_FALSE(service::sendStopHWInfoEventReq("6787", "S", {}, 0).ok());
  // The refused stop request was recorded as well, hence three.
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

// The results are ignored, since only the recorded requests count. The expected list follows the
// order of the calls, so a new call needs its line at the same place.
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
  // The GET has no body and no content type, so its entry ends with a space.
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
