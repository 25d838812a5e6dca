// A simulated receiver through the real service: its paired keyboard and mouse are listed,
// announced with the receiver's serial, answer POST /device/send with framed reports, and their
// input reports reach the key-event path of the right device (seen as alerts at a recorder).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "qyx/records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/framework_stand_in.h"
#include "tests/support/hex.h"
#include "tests/support/report.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using qyx::testing::FrameworkStandIn;
using qyx::testing::Hex;
using qyx::testing::ParseHex;
using qyx::testing::ReadFile;
using qyx::testing::Report;
using qyx::testing::WaitFor;

// The doubled backslashes are C++ escapes, so the key holds single ones; dump() escapes them again
// when SetUp writes the key into the JSON config.
constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";
const std::string kReceiverSerial = "RCV000000001";
const std::string kKeyboardSerial = "KBVORN000001";
const std::string kMouseSerial = "MSVORN000001";

// Each test gets its own simulator and service, joined by two observers: connected_ records the
// connection notices, and alerts_ receives the alerts the service sends to the port named in its
// config. Tests plug or inject at the simulator through Ctl and send commands over HTTP through
// client_.
class VornE2ETest : public qyx::e2e::E2ETest {
 protected:
  // Order matters: the recorder listens before the service can announce anything, and the port is
  // in the config before the service starts. A fatal failure inside a helper returns only from
  // that helper, hence the check after each step.
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    connected_.Start({"com.vesk.qyx.event.device.connected"});
    if (HasFatalFailure()) return;
    qyx::testing::WriteFile(ConfigPath(), json{{kFrameworkPortKey, std::to_string(alerts_.port())}}.dump());
    StartDevsim();
    if (HasFatalFailure()) return;
    StartService();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  // The service goes first, while the simulator and the recorder it talks to still exist; the base
  // class cleans up last.
  void TearDown() override {
    service_.reset();
    devsim_.reset();
    connected_.Stop();
    E2ETest::TearDown();
  }

  // Read afresh on each call, so a WaitFor around it sees lines written since the last look.
  std::string ServiceLog() { return ReadFile(dir_ + "/service.log"); }

  // Plugs the receiver holding the keyboard (control id 5, event id 6) and the mouse (7, 8) and
  // waits until both are announced.
  std::string PlugReceiver() {
    // These ids come back as the first byte of the raw reports below: 0x05 and 0x07 on commands
    // going out, 0x06 and 0x08 on injected input.
    const json paired = json::array({
        {{"pid", 6787}, {"serial", kKeyboardSerial}, {"control_report_id", 5}, {"event_report_id", 6}},
        {{"pid", 6802}, {"serial", kMouseSerial}, {"control_report_id", 7}, {"event_report_id", 8}},
    });
    const std::string id =
        Ctl({{"cmd", "plug"}, {"preset", "receiver"}, {"pid", 6862}, {"serial", kReceiverSerial}, {"paired", paired}})
            .value("id", "");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; after a timeout the test goes on with the id.
    EXPECT_TRUE(WaitFor([&] { return connected().size() == 2; })) << connected().size();
    return id;
  }

  // Notices in recorded order. With exceptions off, a message that is not JSON becomes a discarded
  // value, which then fails the caller's comparison instead of throwing.
  std::vector<json> connected() {
    std::vector<json> out;
    for (const auto& n : connected_.All()) out.push_back(json::parse(n.message, nullptr, false));
    return out;
  }

  // The command travels as base64 inside the JSON body, and the product id as a decimal string.
  // The result is empty if no HTTP response came, so callers check it before reading the status.
  httplib::Result Send(const std::string& pid, const std::string& serial, const std::vector<uint8_t>& command) {
    const json body{{"product_id", pid}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}};
    return client_->Post("/device/send", body.dump(), "application/json");
  }

  // Every report written to the simulator, as hex ("51 2c 00").
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    const json reply = Ctl({{"cmd", "writes"}});
    for (const auto& w : reply["writes"]) {
      const auto bytes = ParseHex(w["data"].get<std::string>());
      // Unreadable data keeps its place in the list, so a comparison fails and shows the text.
      out.push_back(bytes ? Hex(*bytes) : "not hex: " + w["data"].get<std::string>());
    }
    return out;
  }

  FrameworkStandIn alerts_;
  qyx::e2e::NoticeRecorder connected_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(VornE2ETest, PairedDevicesAreListedAnnouncedAndAnswerFramedCommands) {
  const std::string id = PlugReceiver();
  std::vector<json> announced = connected();
  const std::vector<json> want_announced = {
      {{"vidpid", "0B051A83"}, {"dongleSN", kReceiverSerial}, {"deviceSN", kKeyboardSerial}, {"connection_type", "vorn"}},
      {{"vidpid", "0B051A92"}, {"dongleSN", kReceiverSerial}, {"deviceSN", kMouseSerial}, {"connection_type", "vorn"}},
  };
  // Comparing vectors checks the order too, keyboard before mouse. The last four digits of vidpid
  // are the pid in hex: 0x1A83 is 6787 and 0x1A92 is 6802.
  EXPECT_EQ(announced, want_announced);

  const json list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::map<int, json> by_pid;
  // Keyed by pid, so the test does not depend on the order of the list; a missing pid yields null
  // below and fails the comparison.
  for (const auto& d : list) by_pid[d["pid"].get<int>()] = d;
  EXPECT_EQ(by_pid[6787]["sn"], kKeyboardSerial);
  EXPECT_EQ(by_pid[6802]["sn"], kMouseSerial);
  for (int pid : {6787, 6802}) {
    EXPECT_EQ(by_pid[pid]["connection_type"], "vorn");
    EXPECT_EQ(by_pid[pid]["dongle_sn"], kReceiverSerial);
  }

  // The keyboard's command goes out behind its control id, its 64th byte dropped; the reply comes
  // back without the receiver's report id.
  std::vector<uint8_t> command(64);
  // Every byte differs from its neighbours, 0x80 up to 0xBF, so a shifted or lost byte shows in
  // the comparison.
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(0x80 + i);
  command[0] = 0x51;
  command[1] = 0x21;
  // Prefix and reply are written as the receiver carries them, with the leading 05; the body
  // expected below starts at 51.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055121"}, {"action", "reply"}, {"reply", "055121aabbcc"}});
  Ctl({{"cmd", "clear_writes"}});
  auto res = Send("6787", kKeyboardSerial, command);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x21, 0xAA, 0xBB, 0xCC})) + R"("})");
  std::vector<uint8_t> framed{0x05};
  // One id byte plus 63 command bytes make 64, which is why the final 0xBF is missing.
  framed.insert(framed.end(), command.begin(), command.begin() + 63);
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(framed)});

  // The mouse's behind its own id; the simulator echoes.
  Ctl({{"cmd", "clear_writes"}});
  res = Send("6802", kMouseSerial, Report({0x51, 0x21, 0x01}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The expected echo holds the two command bytes, not the 0x01 sent after them.
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x21})) + R"("})");
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(Report({0x07, 0x51, 0x21, 0x01}))});
}

// Pins the retry limit from both sides: nine busy replies still end in 200, a tenth gives 500. The
// newline in the searched log text ends the number, so a longer count cannot match.
TEST_F(VornE2ETest, NineBusyRepliesThenTheEchoAnswerTenFail) {
  const std::string id = PlugReceiver();
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055122"}, {"action", "busy"}, {"busy_count", 9}, {"times", 1}});
  auto res = Send("6787", kKeyboardSerial, Report({0x51, 0x22}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x22})) + R"("})");
  // The service's log is written by its own thread.
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("> Failed to read data: 0xff 0xaa, count: 9\n") != std::string::npos; }));

  // Same prefix as the first rule, whose times of 1 was used up by the first command, so this one
  // governs the second.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055122"}, {"action", "busy"}, {"busy_count", 10}, {"times", 1}});
  res = Send("6787", kKeyboardSerial, Report({0x51, 0x22}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The service's log is written by its own thread.
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("> Failed to read data: 0xff 0xaa, count: 10\n") != std::string::npos; }));
}

TEST_F(VornE2ETest, BurstOfInterleavedReportsReachesEachDeviceNoneLost) {
  const std::string id = PlugReceiver();
  constexpr int kReports = 1000;
  std::vector<std::string> want;
  for (int i = 0; i < kReports; ++i) {
    const int k = i / 2;  // the device's own sequence number
    // Even i goes to the keyboard and odd i to the mouse, 500 reports each with k from 0 to 499.
    // The one-byte brightness wraps, so k = 300 is expected as 44; the DPI takes two bytes, low
    // first, so 300 goes out as 2C 01. The fixed 40 06 is 0x0640, the dpi_y of 1600.
    if (i % 2 == 0) {
      // Keyboard brightness report, value k mod 256.
      Ctl({{"cmd", "inject"}, {"id", id}, {"data", Hex({0x06, 0x92, 0x00, 0x00, static_cast<uint8_t>(k)})}});
      want.push_back("<root><device_type key=\"2\"><device key=\"6787\"><cmd>101</cmd><brightness>" +
                     std::to_string(k % 256) + "</brightness></device></device_type></root>");
    } else {
      // Mouse DPI report, dpi_x = k.
      Ctl({{"cmd", "inject"},
           {"id", id},
           {"data", Hex({0x08, 0x12, 0x08, 0x05, 0x00, 0x02, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                         0x40, 0x06})}});
      want.push_back("<root><device_type key=\"1\"><device key=\"6802\"><sn>" + kMouseSerial +
                     "</sn><cmd>007</cmd><channel>3</channel><dpi_x>" + std::to_string(k) +
                     "</dpi_x><dpi_y>1600</dpi_y></device></device_type></root>");
    }
  }
  // Waits for at least the wanted number; the full comparison afterwards catches wrong, repeated
  // or reordered alerts.
  EXPECT_TRUE(WaitFor([&] { return alerts_.alerts().size() >= want.size(); }, std::chrono::seconds(60)))
      << alerts_.alerts().size();
  // One reader takes them in order, so the alerts follow the injection order exactly.
  EXPECT_EQ(alerts_.alerts(), want);
}

TEST_F(VornE2ETest, KeyboardReceiver6789KeepsTheHotplugSerial) {
  Ctl({{"cmd", "plug"}, {"preset", "keyboard_receiver"}, {"pid", 6789}, {"serial", "KQ20RCV00001"}});
  ASSERT_TRUE(WaitFor([&] { return connected().size() == 1; }));
  // With no paired device behind it, the one serial stands for both the receiver and the device.
  const json want = {
      {"vidpid", "0B051A85"}, {"dongleSN", "KQ20RCV00001"}, {"deviceSN", "KQ20RCV00001"}, {"connection_type", "vorn"}};
  EXPECT_EQ(connected().at(0), want);
  // Unframed: the command goes out as it stands.
  Ctl({{"cmd", "clear_writes"}});
  auto res = Send("6789", "KQ20RCV00001", Report({0x51, 0x23}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // No id byte in front, unlike the paired devices' 05 and 07.
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(Report({0x51, 0x23}))});
}

}  // namespace
