/*
 * Exercises the HTTP API end to end: a real client sends requests over loopback to a server on its
 * own thread, and status, headers and body are compared with tables of cases. The ApiTest fixture
 * gives the server a registry, which a test may fill with a simulated keyboard, and handlers that
 * only write a line of text into a shared call log. A test reads that log to learn which handler
 * ran and with what arguments. The port search tests use no fixture and run their own server,
 * because they control which ports are taken and when it stops. Another test checks the device
 * record's JSON directly, with no server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "qyx-service/api/api.h"
#include "qyx/config.h"
#include "qyx/records.h"
#include "qyx-service/service/usb.h"
#include "sim_fixture.h"
#include "tests/support/port_squatter.h"
#include "tests/support/temp_home.h"

namespace {

using qyx::service::Bytes;
using testsupport::Report;

// Some request bodies and paths below spell this serial out literally, so a change here has to be
// made there too.
constexpr const char* kKeyboardSerial = "KB0000000001";

// A private HOME and XDG_DATA_HOME (<home>/data) so config.json is this test's own.
using qyx::testing::TempHome;

// Goes to the disk rather than through the config module, so a test sees what another program
// would read. A missing or empty file yields an empty string, on which parse throws and the test
// fails.
nlohmann::json ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Gives 20000 to 49999, since the remainder is at most 29999. A few ports counted upwards from
// there still stay well below 65535, so the search tests can use base + 2 without a range check.
int RandomBasePort() {
  std::random_device rd;
  return 20000 + static_cast<int>(rd() % 30000);
}

// A listener squatting a loopback port; nothing else can bind it while it lives.
using Squatter = qyx::testing::PortSquatter;

// Text log of handler calls in the order they came. Handlers add from the server's side while the
// test thread reads, hence the mutex.
struct Calls {
  std::mutex mutex;  // guards log
  std::vector<std::string> log;
  void Add(std::string call) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(call));
  }
  // Returns the log and leaves it empty in one step under the lock. A loop over cases can
  // therefore compare exact lists without seeing the calls of the case before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
};

// The handlers keep a reference to the log, so it must outlive the Api they are given to. An entry
// is the handler's name followed by its arguments, separated by spaces: one button for product
// 6802 and serial M reads "mouse.HandleKeyEvent 6802 M 1".
qyx::api::Handlers RecordingHandlers(Calls& calls) {
  qyx::api::Handlers h;
  // Keyboard and mouse share one recorder body and differ only in the name put in front, which is
  // how a test tells which of the two the route picked. The buttons appear only as a count.
  auto buttons = [&calls](const char* who) {
    return [&calls, who](const std::string& pid, const std::string& sn, const qyx::api::Handlers::Buttons& b) {
      // The serial THROW lets a test make an exception leave a handler. It is thrown before the
      // log is touched, so such a call leaves no entry.
      if (sn == "THROW") throw std::runtime_error("handler failed");
      calls.Add(std::string(who) + " " + pid + " " + sn + " " + std::to_string(b.size()));
    };
  };
  // Entries end with two numbers, the count of events and the duration, so "6787 K 1 5" means one
  // event and a duration of 5.
  auto events = [&calls](const char* who) {
    return [&calls, who](const std::string& pid, const std::string& sn, const qyx::api::Handlers::Events& e, int64_t d) {
      calls.Add(std::string(who) + " " + pid + " " + sn + " " + std::to_string(e.size()) + " " + std::to_string(d));
    };
  };
  h.keyboardHandleKeyEvent = buttons("keyboard.HandleKeyEvent");
  h.mouseHandleKeyEvent = buttons("mouse.HandleKeyEvent");
  h.SetGamingMode = [&calls](const std::string& sn, int64_t q, int64_t tab) {
    calls.Add("SetGamingMode " + sn + " " + std::to_string(q) + " " + std::to_string(tab));
  };
  h.SetCurrentLever = [&calls](const std::string& sn, int64_t v) { calls.Add("SetCurrentLever " + sn + " " + std::to_string(v)); };
  h.ResetAllProfiles = [&calls](const std::string& sn) { calls.Add("ResetAllProfiles " + sn); };
  h.SetCurrentProfile = [&calls](const std::string& sn, int64_t v) {
    calls.Add("SetCurrentProfile " + sn + " " + std::to_string(v));
  };
  h.SaveProfileData = [&calls](const std::string& sn) { calls.Add("SaveProfileData " + sn); };
  // "GONE" stands for a serial no device of this life had and that has no file.
  h.HasProfile = [](const std::string& sn) { return sn != "GONE"; };
  h.ResetCurrentProfile = [&calls](const std::string& sn) { calls.Add("ResetCurrentProfile " + sn); };
  h.keyboardHandleStartHWInfoEvent = events("keyboard.HandleStartHWInfoEvent");
  h.keyboardHandleStopHWInfoEvent = events("keyboard.HandleStopHWInfoEvent");
  h.mouseHandleStartHWInfoEvent = events("mouse.HandleStartHWInfoEvent");
  h.mouseHandleStopHWInfoEvent = events("mouse.HandleStopHWInfoEvent");
  return h;
}

// Runs a server for the length of one test on top of the device simulator. Tests talk to it
// through client_, look at handler calls through calls_, and add devices with PlugKeyboard.
class ApiTest : public testsupport::SimTest {
 protected:
  void SetUp() override {
    testsupport::SimTest::SetUp();
    // Comes before the server starts, because the server publishes its port in config.json and the
    // config routes work on that file.
    ASSERT_TRUE(qyx::config::InitConfig().ok());
    api_ = std::make_unique<qyx::api::Api>(registry_, RecordingHandlers(calls_));
    base_port_ = RandomBasePort();
    // Run blocks until Shutdown, so it needs a thread of its own. The thread uses this fixture's
    // members and has to be joined before they go away.
    server_ = std::thread([this] { api_->Run(base_port_); });
    // The client can only be made after this: Run moves on to a higher port when the first is
    // taken, so port() rather than base_port_ tells where to connect, and it has its value once
    // serving has begun.
    ASSERT_TRUE(api_->WaitServing(std::chrono::seconds(5)));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_->port());
  }
  // The order matters: the client goes first, then the server is told to stop, its thread is
  // joined, and only then is the Api that thread was running in destroyed. The registry is emptied
  // once no request can use it any more.
  void TearDown() override {
    client_.reset();
    api_->Shutdown();
    if (server_.joinable()) server_.join();
    api_.reset();
    auto lock = registry_.Lock();
    // The transports are taken out under the lock but closed after it is released, so closing a
    // device never happens while the registry is held.
    auto closed = registry_.TakeAll(lock);
    lock.unlock();
    for (auto& t : closed) t->Close();
    testsupport::SimTest::TearDown();
  }

  // Plugs a simulated keyboard, opens a transport to it and registers that by hand, so the device
  // is known to the API as soon as this returns. The returned id is the simulator's, needed to add
  // reply rules, and is not the serial number.
  std::string PlugKeyboard(uint16_t pid = 6787, const std::string& serial = kKeyboardSerial) {
    const std::string id = world().Plug(devsim::UsbKeyboard(pid, serial));
    auto transport = std::make_shared<qyx::service::USBHIDDevice>();
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(transport->Open(pid, serial).ok());
    auto lock = registry_.Lock();
    // Put takes the held lock as an argument, and the key is built from both serial and product
    // id. Requests must name the same pair to reach this device.
    registry_.Put(lock, qyx::service::DeviceKey(serial, pid), transport);
    return id;
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "application/json");
  }

  // Builds a single-command body with product id 6787, the default of PlugKeyboard. The serial is
  // pasted in unescaped, so it must not contain quotes or backslashes.
  static std::string SendBody(const Bytes& command, const std::string& sn = kKeyboardSerial) {
    return R"({"product_id":"6787","serial_number":")" + sn + R"(","command":")" +
           qyx::records::EncodeBase64(command) + R"("})";
  }

  // Declaration order is also lifetime order: the Api works with registry_ and with handlers that
  // refer to calls_, so both stand before it and are destroyed after it.
  TempHome home_;
  Calls calls_;
  qyx::service::Registry registry_;
  std::unique_ptr<qyx::api::Api> api_;
  // Where the port search starts, not necessarily the port served.
  int base_port_ = 0;
  std::thread server_;
  std::unique_ptr<httplib::Client> client_;
};

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// The serial X belongs to no device in these tests. A body that passes the checks therefore ends
// in 500, while one refused for its form gets 400, and the status alone shows which happened.
std::string SendBodyWithCommands(size_t count) {
  nlohmann::json commands = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) commands.push_back(qyx::records::EncodeBase64(Report({0x51, 0x20})));
  return nlohmann::json{{"product_id", "6787"}, {"serial_number", "X"}, {"commands", commands}}.dump();
}
// One body exactly at the limit of 32 commands and one just over it. The strings live at namespace
// scope because the case tables keep only their c_str() pointers.
const std::string kCommands32 = SendBodyWithCommands(32);
const std::string kCommands33 = SendBodyWithCommands(33);
// The source keys count up from 0, so no two buttons in a body share a key.
std::string KeyEventBodyWithButtons(size_t count) {
  nlohmann::json buttons = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) buttons.push_back({{"button_function", 0}, {"source_key", i}});
  return nlohmann::json{{"product_id", "6787"}, {"serial_number", "S"}, {"buttons", buttons}}.dump();
}
// Built from the API's own constant, as is the expected error text, so these cases follow a change
// of the button limit. The command limit of 32 is written out instead and has to be edited by
// hand.
const std::string kButtonsAtLimit = KeyEventBodyWithButtons(qyx::api::kMaxButtons);
const std::string kButtonsOverLimit = KeyEventBodyWithButtons(qyx::api::kMaxButtons + 1);
const std::string kButtonsOverLimitError = R"({"error":"at most )" + std::to_string(qyx::api::kMaxButtons) +
                                           " buttons in one request, got " +
                                           std::to_string(qyx::api::kMaxButtons + 1) + R"("})";
// One byte more than the 64 a command may have.
const std::string kCommand65 = R"({"product_id":"6787","serial_number":"X","command":")" +
                               qyx::records::EncodeBase64(Bytes(65, 0x51)) + R"("})";

TEST_F(ApiTest, RoutesAnswerWithTheirFixedForms) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string want_body;  // exact, or a prefix when it ends with "…"
    const char* content_type;
  };
  // No device is plugged in, so the list is empty and a well-formed send fails with 500. "URI="
  // has one padding sign and so holds two bytes, the shortest command accepted; "UQ==" has two and
  // holds one byte, refused as "got 1". In a list, one bad command refuses the whole request. For
  // the serial GONE an unknown type still gives 400, so the type is checked before the profile is
  // looked up.
  const Case cases[] = {
      {"GET", "/device/list", nullptr, 200, "[]", kJson},
      {"GET", "/device/abc/detail", nullptr, 400, R"({"error":"…)", kJson},
      {"GET", "/device/70000/detail", nullptr, 400, R"({"error":"…)", kJson},
      {"GET", "/device/-1/detail", nullptr, 400, R"({"error":"…)", kJson},
      {"GET", "/device/6976/detail", nullptr, 200,
       R"({"product_id":6976,"vendor_id":2821,"name":"VESK Bootloader","bus_type":1,"connection_type":"usb"})", kJson},
      {"GET", "/device/+6976/detail", nullptr, 200, R"({"product_id":6976,…)", kJson},
      {"GET", "/device/1234/detail", nullptr, 404, R"({"error":"device not found"})", kJson},
      {"POST", "/device/send", R"({"product_id":"6787","serial_number":"X"})", 400, R"({"error":"invalid request"})",
       kJson},
      {"POST", "/device/send", R"({"product_id":"6787","serial_number":"X","command":"URI="})", 500,
       R"({"error":"failed to send command"})", kJson},
      {"POST", "/device/send", R"({"product_id":"6787","serial_number":"X","commands":["URI="]})", 500,
       R"({"error":"failed to send command"})", kJson},
      {"POST", "/device/send", "{not json", 400, R"({"error":"…)", kJson},
      // Refused before any device is looked up: a product id that is no number, a command that is
      // not one report with its two-byte head, more commands than one request may carry.
      {"POST", "/device/send", R"({"product_id":"abc","serial_number":"X","command":"URI="})", 400,
       R"({"error":"invalid product id \"abc\": not a decimal number"})", kJson},
      {"POST", "/device/send", R"({"product_id":"abc","serial_number":"X","commands":["URI="]})", 400,
       R"({"error":"invalid product id \"abc\": not a decimal number"})", kJson},
      {"POST", "/device/send", R"({"product_id":"6787","serial_number":"X","command":"UQ=="})", 400,
       R"({"error":"a command is 2 to 64 bytes, got 1"})", kJson},
      {"POST", "/device/send", kCommand65.c_str(), 400, R"({"error":"a command is 2 to 64 bytes, got 65"})", kJson},
      {"POST", "/device/send", R"({"product_id":"6787","serial_number":"X","commands":["URI=","UQ=="]})", 400,
       R"({"error":"a command is 2 to 64 bytes, got 1"})", kJson},
      {"POST", "/device/send", kCommands33.c_str(), 400, R"({"error":"at most 32 commands in one request, got 33"})", kJson},
      {"POST", "/device/send", kCommands32.c_str(), 500, R"({"error":"failed to send command"})", kJson},
      {"POST", "/device/send", R"({"product_id":6787})", 400, R"({"error":"…)", kJson},
      {"POST", "/device/send", R"({"product_id":"6787","command":"!!"})", 400, R"({"error":"…)", kJson},
      {"POST", "/device/keyevent", R"({"product_id":"6787","serial_number":"S","buttons":[]})", 200,
       R"({"status":"ok"})", kJson},
      {"POST", "/device/keyevent", "[", 400, R"({"error":"…)", kJson},
      // One button per key of the largest device at most.
      {"POST", "/device/keyevent", kButtonsAtLimit.c_str(), 200, R"({"status":"ok"})", kJson},
      {"POST", "/device/keyevent", kButtonsOverLimit.c_str(), 400, kButtonsOverLimitError, kJson},
      {"POST", "/device/keyevent/SN", R"({"type":"Other"})", 400, R"({"error":"invalid request"})", kJson},
      {"POST", "/device/keyevent/SN", R"({"type":"KeyEventResetAllProfiles"})", 200, R"({"status":"ok"})", kJson},
      {"POST", "/device/keyevent/GONE", R"({"type":"KeyEventResetAllProfiles"})", 404,
       R"({"error":"device not found"})", kJson},
      {"POST", "/device/keyevent/GONE", R"({"type":"Other"})", 400, R"({"error":"invalid request"})", kJson},
      {"POST", "/device/keyevent/SN", "nope", 400, R"({"error":"…)", kJson},
      {"POST", "/device/refresh/6787/NOPE/sn", nullptr, 404, R"({"error":"device not found"})", kJson},
      {"GET", "/config/nosuchkey", nullptr, 200, "", kText},
      {"POST", "/config", "[1,2]", 400, R"({"error":"…)", kJson},
      {"POST", "/config", "{", 400, R"({"error":"…)", kJson},
      {"GET", "/event/list", nullptr, 200, "null", kJson},
      {"POST", "/event/start", R"({"product_id":"6862","serial_number":"S","events":[]})", 200, "null", kJson},
      {"POST", "/event/start", R"({"product_id":"6787","events":[{"event_name":"x","activities":[{"id":300}]}]})",
       400, R"({"error":"…)", kJson},
      {"POST", "/event/stop", R"({"product_id":"6862"})", 200, "null", kJson},
      {"POST", "/event/stop", "1", 400, R"({"error":"…)", kJson},
      {"GET", "/nope", nullptr, 404, "404 page not found", kText},
      {"POST", "/device/list", "", 404, "404 page not found", kText},
      {"GET", "/device/send", nullptr, 404, "404 page not found", kText},
      {"DELETE", "/device/list", nullptr, 404, "404 page not found", kText},
      {"GET", "/device/a/b/detail", nullptr, 404, "404 page not found", kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : ""));
    const std::string method = c.method;
    // A null body in the table becomes an empty one, because Post takes a std::string, which
    // cannot be built from a null pointer.
    auto res = method == "GET"    ? client_->Get(c.path)
               : method == "POST" ? Post(c.path, c.body ? c.body : "")
                                  : client_->Delete(c.path);
    // An empty result means that no reply came at all; reading the status from it would be
    // invalid, so the test stops here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const std::string want = c.want_body;
    const std::string ellipsis = "…";
    // The ellipsis is a string and not a char because it takes several bytes in UTF-8. The
    // expected text {"error":"… is thus cut down to its first ten characters, up to and including
    // the opening quote of the message.
    if (want.size() >= ellipsis.size() && want.compare(want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string prefix = want.substr(0, want.size() - ellipsis.size());
      // substr cuts at the end of the body, so a reply shorter than the prefix fails the
      // comparison instead of throwing.
      EXPECT_EQ(res->body.substr(0, prefix.size()), prefix) << res->body;
      // The prefix alone would also accept an empty message or further keys, so error replies are
      // parsed as well. The device detail case with a prefix has status 200 and skips this.
      if (c.status == 400) {  // an error object and nothing else
        const auto j = nlohmann::json::parse(res->body);
        EXPECT_EQ(j.size(), 1u);
        EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty());
      }
    } else {
      EXPECT_EQ(res->body, want);
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
  }
}

TEST_F(ApiTest, OtherMethodsAreNotFound) {
  struct Case {
    const char* method;
    const char* path;
  };
  // HEAD would be served from the GET routes and an unknown method refused with 400 by httplib.
  const Case cases[] = {{"HEAD", "/device/list"}, {"HEAD", "/config/port"}, {"OPTIONS", "/device/list"},
                        {"PUT", "/device/send"},  {"PATCH", "/config"},     {"FOO", "/device/list"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request is built by hand because the method has to be sent as it stands, including FOO,
    // for which the client has no function of its own.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = "{}";
    req.set_header("Content-Type", "application/json");
    auto res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), kText);
    // A reply to HEAD carries no body.
    EXPECT_EQ(res->body, std::string(c.method) == "HEAD" ? "" : "404 page not found");
  }
  // One check after the loop is enough: nothing empties the log in between, so a handler reached
  // by one of the requests would still show here.
  EXPECT_TRUE(calls_.Take().empty());
}

TEST_F(ApiTest, UndecodableBodiesAreLoggedAndCallNothing) {
  struct Case {
    const char* path;
    const char* body;
  };
  // All but the last are valid JSON with a value of the wrong type: a number for the product id, a
  // string for a key or a duration, a fraction for a profile. The third names a valid reset, which
  // must not run because another field does not decode.
  const Case cases[] = {
      {"/device/send", R"({"product_id":6787})"},
      {"/device/keyevent", R"({"buttons":[{"source_key":"1"}]})"},
      {"/device/keyevent/SN", R"({"type":"KeyEventResetAllProfiles","current_profile":0.5})"},
      {"/event/start", R"({"product_id":"6787","duration":"5"})"},
      {"/event/stop", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // A fresh log for each case makes the count of 1 below belong to this request alone.
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // The routes share one log text for a body that does not decode.
    EXPECT_EQ(log_->Count("SendCommand Unmarshal Error: "), 1);
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{});
  }
}

// A path with a trailing slash is redirected only if the same method has a route without it, which
// is why POST /device/list/ is a 404. GET gets 301, while POST gets 307, which obliges the client
// to repeat the method and body. The query string is kept.
TEST_F(ApiTest, TrailingSlashRedirectsToTheRoute) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/device/list/", 301, "/device/list"},
      {"GET", "/device/6787/detail/", 301, "/device/6787/detail"},
      {"GET", "/config/port/?x=1", 301, "/config/port?x=1"},
      {"POST", "/device/send/", 307, "/device/send"},
      {"POST", "/config/", 307, "/config"},
      {"POST", "/device/list/", 404, ""},
      {"GET", "/nope/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = std::string(c.method) == "GET" ? client_->Get(c.path) : Post(c.path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A missing header reads as an empty string, so the 404 cases also check that no Location is
    // sent.
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
}

// Host must be a loopback name together with the port being served, in any letter case. Origin may
// be absent; if sent, it must be http with a loopback name, and its port is free to differ or be
// left out.
TEST_F(ApiTest, OnlyLoopbackHostsAndOriginsAreServed) {
  const std::string port = std::to_string(api_->port());
  struct Case {
    std::string host;
    std::string origin;  // empty: none sent
    int status;
  };
  // The last cases mark the edges of an Origin's port: 65535 passes, while 65536, 99999, 0 and a
  // number with a leading zero are refused. The name is compared whole, so localhost as the mere
  // start of a longer name does not pass.
  const Case cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "", 200},
      {"LOCALHOST:" + port, "", 200},
      {"localhost:" + port, "http://localhost:1042", 200},
      {"127.0.0.1:" + port, "http://127.0.0.1", 200},
      {"evil.example:" + port, "", 403},
      {"127.0.0.1", "", 403},
      {"127.0.0.1:1", "", 403},
      {"localhost:" + port, "http://evil.example", 403},
      {"localhost:" + port, "https://localhost:" + port, 403},
      {"localhost:" + port, "http://localhost.evil.example", 403},
      {"localhost:" + port, "null", 403},
      {"localhost:" + port, "http://localhost:65535", 200},
      {"localhost:" + port, "http://localhost:99999", 403},
      {"localhost:" + port, "http://127.0.0.1:65536", 403},
      {"localhost:" + port, "http://localhost:0", 403},
      {"localhost:" + port, "http://localhost:01042", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    // Setting Host here replaces the header the client would fill in from its own address.
    httplib::Headers headers{{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto res = client_->Get("/device/list", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, R"({"error":"forbidden"})");
    }
  }
  // Nothing behind a refused request runs.
  httplib::Headers evil{{"Host", "evil.example:" + port}};
  auto res = client_->Post("/config", evil, R"({"port":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Had the config route run, the file would now hold port 1.
  EXPECT_NE(ReadJsonFile(home_.ConfigPath())["port"], 1);
}

TEST_F(ApiTest, ListsAttachedDeviceWithEveryKey) {
  PlugKeyboard();
  auto res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto list = nlohmann::json::parse(res->body);
  ASSERT_EQ(list.size(), 1u);
  const auto& d = list[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Compares the complete set of keys, so an added key fails the test just as a missing one does.
  // Sorting keeps the check independent of the order of the keys in the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_type", "device_type", "dongle_sn", "name", "pid", "sn", "vid",
                                            "with_booster"}));
  EXPECT_EQ(d["pid"], 6787);
  EXPECT_EQ(d["vid"], 2821);
  EXPECT_EQ(d["sn"], kKeyboardSerial);
  EXPECT_EQ(d["dongle_sn"], "");
  EXPECT_EQ(d["connection_type"], "usb");
  EXPECT_EQ(d["device_type"], "keyboard");
  EXPECT_EQ(d["with_booster"], false);
  EXPECT_FALSE(d["name"].get<std::string>().empty());
}

TEST(DeviceRecordTest, KindDecidesTheDeviceType) {
  struct Case {
    uint16_t pid;
    const char* type;
  };
  const Case cases[] = {{6787, "keyboard"}, {6802, "mouse"}, {6862, "unknown"}, {6976, "unknown"}};
  for (const auto& c : cases) {
    // A device without hardware behind it. Only the product id varies between cases, so a
    // difference in device_type can come from nothing else.
    class Dev : public qyx::service::DeviceInterface {
     public:
      explicit Dev(uint16_t pid) : pid_(pid) {}
      qyx::service::ConnectionType GetConnectionType() override { return "usb"; }
      bool GetDeviceIsWithBooster() override { return true; }
      // The quote inside the value checks that ToJson escapes strings.
      std::string GetDongleSerialNumber() override { return "D\"1"; }
      std::string GetIdentifier() override { return ""; }
      std::string GetName() override { return "N"; }
      uint16_t GetProductID() override { return pid_; }
      std::string GetSerialNumber() override { return "S"; }
      std::string CurrentSerialNumber() override { return "S"; }
      // 0x0B05 is 11 * 256 + 5 = 2821, the vid expected in the JSON below.
      uint16_t GetVendorID() override { return 0x0B05; }
      bool IsConnected() override { return true; }
      qyx::Result<Bytes> Read(int) override { return Bytes{}; }
      void RefreshSerialNumber() override {}
      void StartEventHandler(qyx::service::EventHandler) override {}
      qyx::Status Write(const Bytes&) override { return {}; }
      qyx::Result<Bytes> WriteAndRead(const Bytes&, int) override { return Bytes{}; }

     private:
      uint16_t pid_;
    } dev(c.pid);
    // Compared as text and not as parsed JSON, so the order of the keys is fixed as well.
    EXPECT_EQ(qyx::api::CreateDeviceFromQYXDevice(dev).ToJson(),
              R"({"pid":)" + std::to_string(c.pid) +
                  R"(,"vid":2821,"name":"N","sn":"S","dongle_sn":"D\"1","connection_type":"usb","device_type":")" +
                  c.type + R"(","with_booster":true})");
  }
}

TEST_F(ApiTest, SendCommandReturnsTheDeviceReplyOrFails) {
  const std::string id = PlugKeyboard();
  // The reply may be left out for kFfAa, where the simulator supplies the answer itself.
  auto rule = [](Bytes prefix, devsim::Rule::Action action, Bytes reply = {}) {
    devsim::Rule r;
    r.prefix = std::move(prefix);
    r.action = action;
    r.reply = std::move(reply);
    return r;
  };
  // Three kinds of answer, chosen by the first two bytes of the command: a matching reply, one
  // starting with FF AA, and one whose first byte differs from the command's. The head 0x51 0x20
  // has no rule, and the simulator then echoes the report.
  ASSERT_TRUE(world().AddRule(id, rule({0x51, 0x21}, devsim::Rule::Action::kReply, {0x51, 0x21, 0x09})).ok());
  ASSERT_TRUE(world().AddRule(id, rule({0x51, 0x22}, devsim::Rule::Action::kFfAa)).ok());
  ASSERT_TRUE(world().AddRule(id, rule({0x51, 0x23}, devsim::Rule::Action::kReply, {0x52, 0x23})).ok());
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // A single command is checked against its reply: the three-byte answer is passed on at its own
  // length, while FF AA and the wrong head give 500. The list case sends the same FF AA command
  // first and still gets 200 with that reply.
  const Case cases[] = {
      {SendBody(Report({0x51, 0x21})), 200, R"({"resp":")" + qyx::records::EncodeBase64({0x51, 0x21, 0x09}) + R"("})"},
      {SendBody(Report({0x51, 0x20})), 200, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x20})) + R"("})"},
      {SendBody(Report({0x51, 0x22})), 500, R"({"error":"failed to send command"})"},
      {SendBody(Report({0x51, 0x23})), 500, R"({"error":"failed to send command"})"},
      {SendBody(Report({0x51, 0x20}), "UNKNOWN"), 500, R"({"error":"failed to send command"})"},
      // A list of reports answers the first reply read, unchecked.
      {R"({"product_id":"6787","serial_number":"KB0000000001","commands":[")" +
           qyx::records::EncodeBase64(Report({0x51, 0x22})) + R"(",")" + qyx::records::EncodeBase64(Report({0x51, 0x20})) +
           R"("]})",
       200, R"({"resp":")" + qyx::records::EncodeBase64(Report({0xFF, 0xAA})) + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post("/device/send", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.want);
  }
}

TEST_F(ApiTest, RefreshAnswersTheSerialNumber) {
  PlugKeyboard();
  auto res = Post("/device/refresh/6787/KB0000000001/sn", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"sn":"KB0000000001"})");
}

TEST_F(ApiTest, KeyEventsProfilesAndEventsReachTheirModules) {
  struct Case {
    const char* path;
    const char* body;
    std::vector<std::string> calls;
  };
  // Expected entries have the form written by RecordingHandlers; an empty list means that no
  // handler may run. Key events for 6862 go to the keyboard, and null buttons count as none. Type
  // names are case-sensitive, so the lower-case one does nothing. Left-out events and duration
  // arrive as 0 and 0, and event requests for 6976 reach neither module. For GONE, HasProfile
  // answers false and the type's handler is not called.
  const Case cases[] = {
      {"/device/keyevent", R"({"product_id":"6802","serial_number":"M","buttons":[{"source_key":1}]})",
       {"mouse.HandleKeyEvent 6802 M 1"}},
      {"/device/keyevent", R"({"product_id":"6787","serial_number":"K","buttons":[]})",
       {"keyboard.HandleKeyEvent 6787 K 0"}},
      {"/device/keyevent", R"({"product_id":"6862","serial_number":"R","buttons":null})",
       {"keyboard.HandleKeyEvent 6862 R 0"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventSetGamingMode","disable_cmd_Q":1,"disable_cmd_tab":2})",
       {"SetGamingMode S1 1 2"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventSetCurrentLever","current_lever":3})", {"SetCurrentLever S1 3"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventResetAllProfiles"})", {"ResetAllProfiles S1"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventSetCurrentProfile","current_profile":2})", {"SetCurrentProfile S1 2"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventSaveCurrentProfile"})", {"SaveProfileData S1"}},
      {"/device/keyevent/S1", R"({"type":"KeyEventResetCurrentProfile"})", {"ResetCurrentProfile S1"}},
      {"/device/keyevent/S1", R"({"type":"keyeventresetcurrentprofile"})", {}},
      {"/device/keyevent", kButtonsOverLimit.c_str(), {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventSetGamingMode","disable_cmd_Q":1,"disable_cmd_tab":1})", {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventSetCurrentLever","current_lever":3})", {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventResetAllProfiles"})", {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventSetCurrentProfile","current_profile":2})", {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventSaveCurrentProfile"})", {}},
      {"/device/keyevent/GONE", R"({"type":"KeyEventResetCurrentProfile"})", {}},
      {"/event/start", R"({"product_id":"6787","serial_number":"K","events":[{"event_name":"time_event"}],"duration":5})",
       {"keyboard.HandleStartHWInfoEvent 6787 K 1 5"}},
      {"/event/start", R"({"product_id":"6802","serial_number":"M"})", {"mouse.HandleStartHWInfoEvent 6802 M 0 0"}},
      {"/event/start", R"({"product_id":"6976","serial_number":"B"})", {}},
      {"/event/stop", R"({"product_id":"6787","serial_number":"K"})", {"keyboard.HandleStopHWInfoEvent 6787 K 0 0"}},
      {"/event/stop", R"({"product_id":"6802","serial_number":"M"})", {"mouse.HandleStopHWInfoEvent 6802 M 0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res);
    // Comparing whole lists also catches a handler called twice or an additional one.
    EXPECT_EQ(calls_.Take(), c.calls);
  }
}

TEST_F(ApiTest, FailureEscapingAHandlerAnswers500WithEmptyBody) {
  // Product 6787 leads to the keyboard recorder, which throws for this serial. Unlike the refusals
  // elsewhere, the reply has no JSON error object.
  auto res = Post("/device/keyevent", R"({"product_id":"6787","serial_number":"THROW","buttons":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // The server goes on.
  res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ApiTest, RequestsAreLoggedAtDebugLevelNotPrinted) {
  testing::internal::CaptureStdout();
  auto first = client_->Get("/device/list");
  // The same connection: the first request's log line is written before the second is read.
  auto second = client_->Get("/device/list");
  // The capture ends before the first ASSERT, since an early return would otherwise leave stdout
  // redirected for the tests that follow.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(printed, "");
  int found = 0;
  for (const auto& line : log_->Lines()) {
    if (line.find("> [API] GET /device/list 200 2") == std::string::npos) continue;
    ++found;
    EXPECT_NE(line.find(" DBG "), std::string::npos) << line;
  }
  // Only the first request is sure to be in the log by now; the line for the second may still be
  // on its way, so an exact count of 2 would be unreliable.
  EXPECT_GE(found, 1);
}

TEST_F(ApiTest, ConfigRoutesReadAndWriteTheSharedFile) {
  auto res = Post("/config", R"({"Port": 1500, "Flag": true, "Ratio": 0.5, "Name": "x", "List": [1]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  // Keys are stored in lower case: "Port" was sent, and only "port" may be in the file, still as
  // an integer and not as a float or string.
  const auto file = ReadJsonFile(home_.ConfigPath());
  EXPECT_EQ(file["port"], 1500);
  EXPECT_TRUE(file["port"].is_number_integer());
  EXPECT_FALSE(file.contains("Port"));
  struct Case {
    const char* key;
    const char* want;
  };
  // Lookups ignore case as well. Strings come back without quotes, and a list answers with an
  // empty body, just like a missing key. In "p%6Frt" the escape %6F is the letter o, so the key is
  // decoded before the lookup.
  const Case cases[] = {{"PORT", "1500"}, {"port", "1500"}, {"flag", "true"}, {"RATIO", "0.5"},
                        {"name", "x"},    {"list", ""},     {"missing", ""}, {"p%6Frt", "1500"}};
  for (const auto& c : cases) {
    res = client_->Get((std::string("/config/") + c.key).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.key;
    EXPECT_EQ(res->body, c.want) << c.key;
  }
  // Another program's change is seen on the next read.
  auto other = ReadJsonFile(home_.ConfigPath());
  other["written_by_another"] = 1777;
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the next request reads it.
  std::ofstream(home_.ConfigPath()) << other.dump(2);
  res = client_->Get("/config/WRITTEN_BY_ANOTHER");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "1777");
}

TEST_F(ApiTest, ConfigRefusesTooDeepOrTooLargeValuesAndTheFileStaysReadable) {
  const std::string deep_value = std::string(100000, '[') + std::string(100000, ']');
  // The object around the value counts as a level too: 128 brackets inside it make 129 levels and
  // are refused, while the 127 of the next value make exactly 128 and are accepted.
  const std::string just_too_deep = std::string(128, '[') + std::string(128, ']');
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string body;
    int status;
    const char* error_part;
  };
  // Two of the refused bodies also carry a valid port of 1999. It must not reach the file, which
  // shows that a request is taken or refused as a whole.
  const Case cases[] = {
      {"{\"deep\":" + deep_value + "}", 400, "nested deeper than 128 levels"},
      {"{\"deep\":" + just_too_deep + ",\"port\":1999}", 400, "nested deeper than 128 levels"},
      {"{\"big\":\"" + std::string(100 * 1024, 'x') + "\",\"port\":1999}", 400, "is over the limit of 65536"},
      {"{\"deepest\":" + deepest + "}", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto res = Post("/config", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.error_part) {
      const auto reply = nlohmann::json::parse(res->body);
      ASSERT_TRUE(reply.contains("error")) << res->body;
      EXPECT_NE(reply["error"].get<std::string>().find(c.error_part), std::string::npos) << res->body;
    }
    // Whatever was answered, every program can still read the file, and nothing refused is in it.
    EXPECT_TRUE(qyx::config::ReRead().ok());
    // The port is absent from the other bodies, so 1999 could only come from a refused one.
    EXPECT_NE(ReadJsonFile(home_.ConfigPath())["port"], 1999);
  }
  // The refusals must not leave the store blocked: an ordinary write still goes through
  // afterwards.
  auto res = Post("/config", R"({"after": 1})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ReadJsonFile(home_.ConfigPath())["after"], 1);
}

TEST(ApiPortSearchTest, SkipsTakenPortsAndPublishesTheServedOne) {
  TempHome home;
  ASSERT_TRUE(qyx::config::InitConfig().ok());
  qyx::service::Registry registry;
  qyx::api::Api api(registry);
  // Two ports taken by other listeners; retry on a fresh range if the third is taken too.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int base = RandomBasePort();
    // Both stay bound until the end of this pass of the loop and so for the whole search. If one
    // could not be bound, the pass is given up, since the outcome would depend on a port this test
    // does not hold.
    Squatter first(base), second(base + 1);
    if (!first.ok() || !second.ok()) continue;
    // Every replacement of config.json during the search (the store writes by rename).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches the directory and not the file, because a rename puts a new file in place and a
    // watch on the old one would miss it. It is set before the server starts, so the search cannot
    // write unseen.
    ASSERT_GE(inotify_add_watch(watch, std::filesystem::path(home.ConfigPath()).parent_path().c_str(),
                                IN_MOVED_TO | IN_CLOSE_WRITE),
              0);
    std::thread server([&] { api.Run(base); });
    ASSERT_TRUE(api.WaitServing(std::chrono::seconds(5)));
    const int served = api.port();
    const auto port_in_file = ReadJsonFile(home.ConfigPath())["port"];
    int replacements = 0;
    // The bytes are read in place as inotify_event structures, which need their alignment.
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop ends
    // instead of waiting for more events.
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Only a rename onto config.json counts. Close events also arrive here, but writing some
        // other file is no publication.
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "config.json") ++replacements;
        // Records vary in length: the name follows the fixed part and takes len bytes, so both are
        // added to reach the next one.
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    api.Shutdown();
    server.join();
    // Stands after the shutdown and join, so leaving this pass early leaves neither a running
    // thread nor an open watch behind.
    if (served != base + 2) continue;  // someone else held base + 2
    // With a base of 30000, the ports 30000 and 30001 are held here, so 30002 must be served and
    // also be the one in the file.
    EXPECT_EQ(port_in_file, base + 2);
    // Published once, when bound: never a squatted port, not even for a moment.
    EXPECT_EQ(replacements, 1);
    return;
  }
  FAIL() << "no free port range found";
}

TEST(ApiPortSearchTest, StopsAfterTheLastPort) {
  TempHome home;
  ASSERT_TRUE(qyx::config::InitConfig().ok());
  qyx::service::Registry registry;
  qyx::api::Api api(registry);
  // 65535 is the highest port there is; a search that counted on would try 65536, which does not
  // fit in the 16 bits of a port number.
  Squatter last(65535);  // taken by us or by someone else: either way in use
  const auto t0 = std::chrono::steady_clock::now();
  api.Run(65535);  // returns instead of counting on
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Without a bound port, port() gives 0.
  EXPECT_EQ(api.port(), 0);
  // A port that was never ours is never published.
  EXPECT_NE(ReadJsonFile(home.ConfigPath())["port"], 65535);
}

// Covers a stop that arrives before the server's thread has got as far as Run. If it were
// forgotten, Run would start serving with nobody left to end it.
TEST(ApiPortSearchTest, ShutdownBeforeRunMakesRunReturn) {
  TempHome home;
  ASSERT_TRUE(qyx::config::InitConfig().ok());
  qyx::service::Registry registry;
  qyx::api::Api api(registry);
  api.Shutdown();
  // Called on the test's own thread, so a Run that ignored the earlier Shutdown would hang here
  // rather than fail a check.
  api.Run(RandomBasePort());
  EXPECT_EQ(api.port(), 0);
}

}  // namespace
