#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx/records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/hex.h"
#include "tests/support/port_squatter.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using qyx::testing::ParseHex;
using qyx::testing::PortSquatter;
using qyx::testing::ReadFile;
using qyx::testing::Report;
using qyx::testing::StartLogged;
using qyx::testing::WaitFor;

using Notice = qyx::e2e::NoticeRecorder::Notice;

class ServiceE2ETest : public qyx::e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    notices_.Start({"com.vesk.qyx.event.device.connected", "com.vesk.qyx.event.device.disconnected"});
  }

  void TearDown() override {
    service_.reset();
    devsim_.reset();
    notices_.Stop();
    E2ETest::TearDown();
  }

  // Starts the service, waits until it serves, and opens a client on its port.
  void StartService() {
    E2ETest::StartService();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  std::vector<Notice> notices() { return notices_.All(); }

  httplib::Result Send(const std::string& body) { return client_->Post("/device/send", body, "application/json"); }

  qyx::e2e::NoticeRecorder notices_;
  std::unique_ptr<httplib::Client> client_;
};

std::string SendBody(const std::string& serial, const std::vector<uint8_t>& command) {
  return json{{"product_id", "6787"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
      .dump();
}

TEST_F(ServiceE2ETest, KeyboardLifecycleThroughNotificationsAndHttp) {
  StartDevsim();
  StartService();
  const std::string serial = "KB0000000001";
  const json listed_before = json::parse(client_->Get("/device/list")->body);
  EXPECT_EQ(listed_before, json::array());

  const std::string id =
      Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}}).value("id", "");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  const Notice connected = notices()[0];
  EXPECT_EQ(connected.name, "com.vesk.qyx.event.device.connected");
  EXPECT_EQ(connected.message, R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})");

  auto res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const json list = json::parse(res->body);
  ASSERT_EQ(list.size(), 1u);
  const json& device = list[0];
  EXPECT_EQ(device.size(), 8u);
  EXPECT_EQ(device["pid"], 6787);
  EXPECT_EQ(device["vid"], 2821);
  EXPECT_TRUE(device["name"].is_string() && !device["name"].get<std::string>().empty());
  EXPECT_EQ(device["sn"], serial);
  EXPECT_EQ(device["dongle_sn"], "");
  EXPECT_EQ(device["connection_type"], "usb");
  EXPECT_EQ(device["device_type"], "keyboard");
  EXPECT_EQ(device["with_booster"], false);

  // The simulated reply comes back whole.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5121"}, {"action", "reply"}, {"reply", "5121aabbcc"}});
  res = Send(SendBody(serial, Report({0x51, 0x21})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64({0x51, 0x21, 0xAA, 0xBB, 0xCC}) + R"("})");

  // Failure mark, a reply that does not echo, and an unknown device all fail the same way.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5122"}, {"action", "ffaa"}});
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5123"}, {"action", "reply"}, {"reply", "5223"}});
  for (const std::string& body : {SendBody(serial, Report({0x51, 0x22})), SendBody(serial, Report({0x51, 0x23})),
                                  SendBody("NOSUCHDEVICE", Report({0x51, 0x20}))}) {
    res = Send(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << body;
    EXPECT_EQ(res->body, R"({"error":"failed to send command"})") << body;
  }

  // A list of reports reaches the device as separate writes at least 5 ms apart; the first
  // reply read is answered.
  Ctl({{"cmd", "clear_writes"}});
  const std::vector<std::vector<uint8_t>> reports = {Report({0x60, 0x01}), Report({0x60, 0x02}), Report({0x60, 0x03})};
  json commands = json::array();
  for (const auto& r : reports) commands.push_back(qyx::records::EncodeBase64(r));
  res = Send(json{{"product_id", "6787"}, {"serial_number", serial}, {"commands", commands}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x60, 0x01})) + R"("})");
  const json writes = Ctl({{"cmd", "writes"}})["writes"];
  ASSERT_EQ(writes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ParseHex(writes[i]["data"].get<std::string>()), reports[i]) << i;
    if (i > 0) {
      EXPECT_GE(writes[i]["t_ns"].get<int64_t>() - writes[i - 1]["t_ns"].get<int64_t>(), 5'000'000) << i;
    }
  }

  Ctl({{"cmd", "unplug"}, {"id", id}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_EQ(notices()[1].message, R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})");
  res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]");
}

// Services of other tests (in this tree or beside it) may hold ports from 1450 up and let them
// go at any time, so the test takes the first two ports it can get from 1450 and checks what
// holds whatever the others do: the service skips each of ours it meets, logging why, and serves
// on a port that config.json names. When ours are 1450 and 1451 it must serve above them.
// A plugged device settles for about a second before it is opened and announced (a time bound:
// the plain tree runs it).
TEST_F(ServiceE2ETest, PluggedDeviceIsAnnouncedAfterItSettles) {
  StartDevsim();
  StartService();
  const auto plugged_at = Clock::now();
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  EXPECT_EQ(notices()[0].name, "com.vesk.qyx.event.device.connected");
  const auto delay = notices()[0].at - plugged_at;
  EXPECT_GE(delay, std::chrono::milliseconds(900));
  EXPECT_LT(delay, std::chrono::seconds(5));
}

// --help and an unknown argument answer at once and start nothing: no port, no config.json, no
// log in the home; the usage goes to standard output for --help, to standard error otherwise.
TEST(ServiceArgumentsTest, HelpAndUnknownArgumentsStartNoService) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"--bogus"}, 2, false},
      {{"-h"}, 2, false},
      {{"--help", "extra"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    qyx::testing::TempDir home("service-args");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_", 0) == 0) continue;
      env.push_back(var);
    }
    env.push_back("HOME=" + home.path());
    std::vector<std::string> argv{QYX_SERVICE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto out_only = qyx::testing::RunProcess(argv, env, false, std::chrono::seconds(20));
    const auto both = qyx::testing::RunProcess(argv, env, true, std::chrono::seconds(20));
    EXPECT_FALSE(out_only.timed_out) << "it ran as a service";
    EXPECT_EQ(out_only.exit_code, c.exit_code);
    EXPECT_EQ(both.exit_code, c.exit_code);
    EXPECT_NE(both.out.find("usage: qyx-service"), std::string::npos) << both.out;
    EXPECT_EQ(out_only.out.find("usage: qyx-service") != std::string::npos, c.usage_on_stdout) << out_only.out;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "it wrote into the home";
  }
}

TEST_F(ServiceE2ETest, ServesPastPortsTakenByOtherListeners) {
  std::vector<std::unique_ptr<PortSquatter>> taken;
  std::vector<int> ports;
  for (int port = 1450; port < 1600 && taken.size() < 2; ++port) {
    auto s = std::make_unique<PortSquatter>(port);
    if (!s->ok()) continue;
    taken.push_back(std::move(s));
    ports.push_back(port);
  }
  ASSERT_EQ(taken.size(), 2u);
  StartDevsim();
  StartService();
  EXPECT_EQ(ConfigPort(), port_);
  EXPECT_NE(port_, ports[0]);
  EXPECT_NE(port_, ports[1]);
  if (ports[0] == 1450 && ports[1] == 1451) {
    EXPECT_GE(port_, 1452);
  }
  const std::string log = ReadFile(dir_ + "/service.log");
  for (int p : ports) {
    if (p > port_) continue;
    EXPECT_NE(log.find("Failed to start service on localhost:" + std::to_string(p) +
                       ": listen tcp 127.0.0.1:" + std::to_string(p) + ": bind: address already in use"),
              std::string::npos)
        << p;
  }
}

}  // namespace

namespace {

// A second service of the same user would publish its own port and exchange with the same devices.
TEST_F(ServiceE2ETest, SecondServiceOfTheUserEndsAndLeavesTheFirstServing) {
  StartDevsim();
  StartService();
  const int port = port_;
  auto second = StartLogged({qyx::e2e::ServiceBinary()}, ServiceEnv(), dir_ + "/second.log");
  ASSERT_TRUE(second);
  const auto status = second->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << ReadFile(dir_ + "/second.log");
  EXPECT_EQ(*status, 1);  // exited (not ended by a signal) with status 1
  EXPECT_NE(ReadFile(dir_ + "/second.log").find("Another qyx-service already runs for this user; this one ends"),
            std::string::npos)
      << ReadFile(dir_ + "/second.log");
  EXPECT_EQ(ConfigPort(), port);
  auto res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace

// A Bluetooth keyboard of the simulator's fake BlueZ: announced, listed, driven by POST
// /device/send, listed once beside its USB link, and gone with its node.
TEST_F(ServiceE2ETest, BluetoothKeyboardThroughTheSimulatorsBlueZ) {
  StartDevsim();
  StartService();
  const std::string serial = "BT0000000001";
  const json plugged = Ctl({{"cmd", "plug"},
                            {"preset", "bt_keyboard"},
                            {"pid", 6791},
                            {"serial", serial},
                            {"name", "VESK Strata K2 Keyboard"}});
  const std::string id = plugged.value("id", "");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  EXPECT_EQ(notices()[0].name, "com.vesk.qyx.event.device.connected");
  EXPECT_EQ(notices()[0].message, R"({"vidpid":"0B051A87","deviceSN":"BT0000000001","connection_type":"bluetooth"})");

  json list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pid"], 6791);
  EXPECT_EQ(list[0]["sn"], serial);
  EXPECT_EQ(list[0]["connection_type"], "bluetooth");

  auto body = [&](const std::vector<uint8_t>& command) {
    return json{{"product_id", "6791"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
        .dump();
  };
  // The peripheral answers with 20 bytes: the echo of the command's first two.
  std::vector<uint8_t> echo(20, 0);
  echo[0] = 0x51;
  echo[1] = 0x20;
  auto res = Send(body(Report({0x51, 0x20})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(echo) + R"("})");
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5122"}, {"action", "ffaa"}});
  res = Send(body(Report({0x51, 0x22})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const json writes = Ctl({{"cmd", "bt_writes"}, {"id", id}})["writes"];
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back()["data"], "5122000000000000000000000000000000000000");

  // The same keyboard by cable: one entry, the USB one.
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 2; }));
  list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pid"], 6787);
  EXPECT_EQ(list[0]["connection_type"], "usb");

  Ctl({{"cmd", "unplug"}, {"id", id}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 3; }));
  EXPECT_EQ(notices()[2].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_EQ(notices()[2].message, R"({"vidpid":"0B051A87","deviceSN":"BT0000000001","connection_type":"bluetooth"})");
}

namespace {

// Temporary config files of writers stopped during their write were removed only by a write made
// 30 s later; a service that starts takes every one nobody holds.
TEST_F(ServiceE2ETest, StartRemovesTemporaryConfigFilesOfStoppedWriters) {
  const std::string folder = dir_ + "/data/VESK";
  const std::vector<std::string> left = {folder + "/config.json.Ab3dE9", folder + "/config.json.q0W9e8"};
  for (const auto& path : left) qyx::testing::WriteFile(path, "{\n  \"port\": 14");
  qyx::testing::WriteFile(folder + "/config.json.keep", "{}");  // not a name a writer makes
  StartDevsim();
  StartService();
  for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(folder + "/config.json.keep"));
}

}  // namespace

// A Bluetooth keyboard that sleeps drops its link and keeps its node: it leaves the list as an
// unplugged one does, and comes back as a new arrival when it connects again.
TEST_F(ServiceE2ETest, BluetoothKeyboardLeavesWithItsLinkAndReturnsWithIt) {
  StartDevsim();
  StartService();
  const std::string serial = "BT0000000001";
  const std::string id = Ctl({{"cmd", "plug"},
                              {"preset", "bt_keyboard"},
                              {"pid", 6791},
                              {"serial", serial},
                              {"name", "VESK Strata K2 Keyboard"}})
                             .value("id", "");
  const std::string message = R"({"vidpid":"0B051A87","deviceSN":"BT0000000001","connection_type":"bluetooth"})";
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  auto body = [&](const std::vector<uint8_t>& command) {
    return json{{"product_id", "6791"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
        .dump();
  };
  auto listed = [&] { return json::parse(client_->Get("/device/list")->body).size(); };
  // Each exchange of a live keyboard answers within 2 s.
  auto answers = [&](uint8_t second_byte) {
    const auto start = Clock::now();
    auto res = Send(body(Report({0x51, second_byte})));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    return res && res->status == 200;
  };

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const size_t seen = notices().size();
    Ctl({{"cmd", "bt_disconnect"}, {"id", id}});
    ASSERT_TRUE(WaitFor([&] { return notices().size() == seen + 1; }));
    EXPECT_EQ(notices()[seen].name, "com.vesk.qyx.event.device.disconnected");
    EXPECT_EQ(notices()[seen].message, message);
    EXPECT_EQ(listed(), 0u);
    auto res = Send(body(Report({0x51, 0x20})));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);

    Ctl({{"cmd", "bt_connect"}, {"id", id}});
    ASSERT_TRUE(WaitFor([&] { return notices().size() == seen + 2; }));
    EXPECT_EQ(notices()[seen + 1].name, "com.vesk.qyx.event.device.connected");
    EXPECT_EQ(notices()[seen + 1].message, message);
    EXPECT_EQ(listed(), 1u);
    for (uint8_t second_byte : {0x20, 0x21, 0x22}) EXPECT_TRUE(answers(second_byte));
  }
  // The node going for good still goes once.
  const size_t seen = notices().size();
  Ctl({{"cmd", "unplug"}, {"id", id}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == seen + 1; }));
  EXPECT_EQ(notices()[seen].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_EQ(listed(), 0u);
}

// A command the keyboard leaves unanswered fails as it does over USB, instead of answering with
// the reply the previous command left on the read characteristic.
TEST_F(ServiceE2ETest, BluetoothQueryWithoutAnswerFailsInsteadOfTakingTheLastReply) {
  StartDevsim();
  StartService();
  const std::string serial = "BT0000000001";
  const std::string id = Ctl({{"cmd", "plug"},
                              {"preset", "bt_keyboard"},
                              {"pid", 6791},
                              {"serial", serial},
                              {"name", "VESK Strata K2 Keyboard"}})
                             .value("id", "");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  auto body = [&](const std::vector<uint8_t>& command) {
    return json{{"product_id", "6791"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
        .dump();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> answered;  // its reply stays with the keyboard
    std::vector<uint8_t> silent;    // left unanswered once
    const char* prefix;
  };
  const Case cases[] = {
      {"serial, another index", Report({0x12, 0x14, 0x02}), Report({0x12, 0x14, 0x01}), "121401"},
      {"the same command", Report({0x51, 0x20}), Report({0x51, 0x20}), "5120"},
      {"the same id, other bytes", Report({0x12, 0x03, 0x01}), Report({0x12, 0x03}), "1203"},
  };
  for (const auto& c : cases) {
    auto res = Send(body(c.answered));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", c.prefix}, {"action", "silence"}, {"times", 1}});
    const auto start = std::chrono::steady_clock::now();
    res = Send(body(c.silent));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 500) << c.name;
    EXPECT_EQ(res->body, R"({"error":"failed to send command"})") << c.name;
    // After the second of silence that ends a Bluetooth wait for a reply.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
    res = Send(body(c.silent));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name << ": the keyboard still answers what it answers";
  }
}
