// Runs the real devsim program on a private socket and drives it through devsim_client and
// `devsim ctl`, as the device service and shell tests do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "devsim/client.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

#include "hotplug_recorder.h"

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using std::chrono::milliseconds;

// Path of the program under test, supplied by the build.
const char* kDevsim = DEVSIM_BINARY;

using qyx::testing::RunProcess;

// A devsim daemon on a socket in its own temporary folder, stopped with SIGTERM at the end.
class Daemon {
 public:
  // Returns once the daemon answers. If the process cannot be started, process_ stays empty and
  // Stop gives -1.
  explicit Daemon(const std::string& scenario_json = "") : dir_("devsim-test") {
    socket_ = dir() + "/devsim.sock";
    std::vector<std::string> args = {kDevsim, "--control", socket_};
    if (!scenario_json.empty()) {
      // The file has to exist before the process starts, as its path is passed on the command
      // line.
      qyx::testing::WriteFile(dir() + "/scenario.json", scenario_json);
      args.push_back("--scenario");
      args.push_back(dir() + "/scenario.json");
    }
    if (auto started = qyx::testing::Process::Start(args)) {
      process_ = std::make_unique<qyx::testing::Process>(std::move(*started));
    }
    // The process exists before its socket answers, so ping is repeated; otherwise a test's first
    // command could come too early.
    if (process_) qyx::testing::WaitFor([&] { return Ctl({"ping"}).exit_code == 0; });
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int Stop() { return process_ ? process_->Stop() : -1; }

  // Runs one `devsim ctl` process for each command, so its exit code and printed text are tested
  // along with the daemon's answer.
  qyx::testing::ProcessResult Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {kDevsim, "ctl", "--control", socket_};
    full.insert(full.end(), args.begin(), args.end());
    return RunProcess(full);
  }
  // Parses without exceptions: output that is not JSON fails the test and shows the text, and the
  // caller gets a discarded value.
  json CtlJson(const std::vector<std::string>& args) const {
    auto r = Ctl(args);
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Declared before process_ and so destroyed after it: the folder with the socket outlives the
  // daemon using it.
  qyx::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<qyx::testing::Process> process_;
};

// Gives each test a fresh daemon, so device ids start again at dev1 and the tests can name paths
// such as sim:dev1:3 outright.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    // The client finds its daemon through this variable, so it is set before a test makes its
    // first call.
    setenv(kSimulatorEnv, daemon_->socket().c_str(), 1);
  }
  void TearDown() override {
    // Handles are closed while their daemon still runs.
    for (hid_device* d : open_) api_.close(d);
    daemon_.reset();
  }

  // Remembers the handle for TearDown. A failed open returns null for the test to check and is not
  // remembered.
  hid_device* Open(const std::string& path) {
    hid_device* d = api_.open_path(path.c_str());
    if (d != nullptr) open_.push_back(d);
    return d;
  }

  // Returns the path of the first collection with this usage page, or empty text if there is none.
  // The path is copied because the list is freed before the return.
  std::string PathOf(uint16_t pid, uint16_t page) {
    std::string path;
    hid_device_info* head = api_.enumerate(0x0B05, pid);
    for (auto* i = head; i != nullptr; i = i->next) {
      if (i->usage_page == page && path.empty()) path = i->path;
    }
    api_.free_enumeration(head);
    return path;
  }

  // Negative ms takes the blocking read call. The buffer starts as 0xEE, so a byte the call counts
  // but does not write shows up against the zero padding the tests expect. A timeout or failure
  // gives no bytes, and the code tells them apart.
  std::pair<int, Bytes> Read(hid_device* d, size_t len, int ms) {
    Bytes buf(len, 0xEE);
    int rc = ms < 0 ? api_.read(d, buf.data(), buf.size()) : api_.read_timeout(d, buf.data(), buf.size(), ms);
    buf.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return {rc, buf};
  }

  std::unique_ptr<Daemon> daemon_;
  const platform::hid::HidApi& api_ = ClientHidApi();
  std::vector<hid_device*> open_;
};

// Fills a report with zeros to its full size: {0x12, 0x03} at size 64 is followed by 62 zeros.
Bytes Padded(Bytes head, size_t size) {
  head.resize(size, 0);
  return head;
}

TEST_F(DaemonTest, CtlPlugsAndTheClientExchangesThroughTheDaemon) {
  auto plug = daemon_->Ctl({"plug", "preset=keyboard", "pid=6787", "serial=KB0123456789"});
  EXPECT_EQ(plug.exit_code, 0);
  // The whole line is compared, so key order and the final newline are checked too.
  EXPECT_EQ(plug.out, "{\"id\":\"dev1\",\"ok\":true}\n");

  ASSERT_EQ(api_.init(), 0);
  hid_device_info* head = api_.enumerate(0x0B05, 6787);
  std::vector<std::pair<std::string, uint16_t>> listed;
  for (auto* i = head; i != nullptr; i = i->next) {
    listed.emplace_back(i->path, i->usage_page);
    EXPECT_EQ(std::wstring(i->serial_number), L"KB0123456789");
    EXPECT_EQ(i->product_id, 6787);
    EXPECT_EQ(i->bus_type, HID_API_BUS_USB);
  }
  api_.free_enumeration(head);
  // The keyboard preset has four interfaces with one collection each, listed in interface order.
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"sim:dev1:0", 0x0001}, {"sim:dev1:1", 0x000C}, {"sim:dev1:2", 0xFFC0}, {"sim:dev1:3", 0xFF00}};
  EXPECT_EQ(listed, expected);
  // Only the keyboard is plugged, so filtering by another product must give the empty list, which
  // is null.
  EXPECT_EQ(api_.enumerate(0x0B05, 6802), nullptr);

  hid_device* control = Open("sim:dev1:3");
  ASSERT_NE(control, nullptr);
  const Bytes status = Padded({0x12, 0x03}, 64);
  ASSERT_EQ(api_.write(control, status.data(), status.size()), 64);
  // The default reply repeats the two command bytes, carries 0x01 in the fifth and is zero-filled
  // to the report size.
  EXPECT_EQ(Read(control, 64, 2000).second, Padded({0x12, 0x03, 0x00, 0x00, 0x01}, 64));
  wchar_t text[64];
  ASSERT_EQ(api_.get_product_string(control, text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"VESK Gaming Keyboard");

  json writes = daemon_->CtlJson({"writes"});
  ASSERT_EQ(writes["writes"].size(), 1u);
  EXPECT_EQ(writes["writes"][0]["path"], "sim:dev1:3");
  // The two command bytes make 4 hex digits and the 62 zeros make 124, together the 128 digits of
  // a 64-byte report.
  EXPECT_EQ(writes["writes"][0]["data"], "1203" + std::string(124, '0'));
  EXPECT_GT(writes["writes"][0]["t_ns"].get<int64_t>(), 0);
  EXPECT_EQ(daemon_->Ctl({"clear_writes"}).exit_code, 0);
  // Clearing empties the record only; the device stays plugged.
  EXPECT_TRUE(daemon_->CtlJson({"writes"})["writes"].empty());
}

TEST_F(DaemonTest, RulesAndInjectionTravelOverTheSocket) {
  ASSERT_EQ(daemon_->Ctl({"plug", "preset=mouse", "pid=6802", "serial=MS0123456789"}).exit_code, 0);
  // One use only: the first matching write gets FF AA, and the second must fall back to the
  // default reply.
  ASSERT_EQ(daemon_->Ctl({"rule", "id=dev1", "prefix=1212", "action=ffaa", "times:=1"}).exit_code, 0);
  // A command can also be given whole, as one JSON argument.
  ASSERT_EQ(daemon_->Ctl({R"({"cmd":"rule","id":"dev1","prefix":"5135","action":"silence"})"}).exit_code, 0);

  hid_device* control = Open(PathOf(6802, 0xFF01));
  hid_device* event = Open(PathOf(6802, 0xFFC1));
  ASSERT_TRUE(control && event);
  const Bytes sn = Padded({0x12, 0x12, 0x02}, 64);
  ASSERT_EQ(api_.write(control, sn.data(), sn.size()), 64);
  EXPECT_EQ(Read(control, 64, 2000).second, Padded({0xFF, 0xAA}, 64));
  ASSERT_EQ(api_.write(control, sn.data(), sn.size()), 64);
  // The default reply is the three command bytes, a zero and the serial: 4 + 12 = 16 bytes, then
  // 48 zeros.
  Bytes expected = {0x12, 0x12, 0x02, 0x00};
  for (char c : std::string("MS0123456789")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Read(control, 64, 2000).second, Padded(expected, 64));
  const Bytes calib = Padded({0x51, 0x35}, 64);
  ASSERT_EQ(api_.write(control, calib.data(), calib.size()), 64);
  // The silenced command is accepted, and its read runs out with 0, not -1.
  EXPECT_EQ(Read(control, 64, 100).first, 0);

  // A blocking read on the event handle is served by the injection, while the control
  // handle keeps working beside it.
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1); });
  // Still pending after 50 ms, so the read is really blocked before the other handle is used.
  EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
  const Bytes status = Padded({0x12, 0x03}, 64);
  ASSERT_EQ(api_.write(control, status.data(), status.size()), 64);
  EXPECT_EQ(Read(control, 64, 2000).first, 64);
  ASSERT_EQ(daemon_->Ctl({"inject", "id=dev1", "data=0401020304"}).exit_code, 0);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [rc, report] = reader.get();
  // The injected report keeps its own 5 bytes; it is not padded to the 22 asked for.
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(report, (Bytes{0x04, 0x01, 0x02, 0x03, 0x04}));

  ASSERT_EQ(daemon_->Ctl({"clear", "id=dev1"}).exit_code, 0);
  ASSERT_EQ(api_.write(control, calib.data(), calib.size()), 64);
  // With the rules gone, the command that was silent before gets its default reply, here a plain
  // echo.
  EXPECT_EQ(Read(control, 64, 2000).second, Padded({0x51, 0x35}, 64));
}

TEST_F(DaemonTest, CloseAndUnplugEndBlockedClientReads) {
  ASSERT_EQ(daemon_->Ctl({"plug", "preset=keyboard", "pid=6787", "serial=KB0123456789"}).exit_code, 0);
  // Opened without the helper, because the test closes this handle itself and TearDown would close
  // it again.
  hid_device* event = api_.open_path("sim:dev1:2");
  ASSERT_NE(event, nullptr);
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1).first; });
  EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
  // Closed from this thread while the other one is inside the read, which must end with a failure
  // rather than hang.
  api_.close(event);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  const Bytes cmd = {0x12, 0x03};
  // The closed handle stays refused, although the device is still plugged.
  EXPECT_EQ(api_.write(event, cmd.data(), cmd.size()), -1);

  // The same path opens again, so closing one handle did not harm the node.
  hid_device* second = Open("sim:dev1:2");
  ASSERT_NE(second, nullptr);
  auto reader2 = std::async(std::launch::async, [&] { return Read(second, 22, -1).first; });
  EXPECT_EQ(reader2.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(daemon_->Ctl({"unplug", "id=dev1"}).exit_code, 0);
  ASSERT_EQ(reader2.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(reader2.get(), -1);
  // The reason must cross the socket as well, not just the failure code.
  EXPECT_EQ(std::wstring(api_.error(second)), L"Device disconnected");
  // The path went away with its device.
  EXPECT_EQ(api_.open_path("sim:dev1:2"), nullptr);
}

TEST_F(DaemonTest, WakeEndsABlockedClientReadAndTheConnectionGoesOn) {
  ASSERT_EQ(daemon_->Ctl({"plug", "preset=keyboard", "pid=6787", "serial=KB0123456789"}).exit_code, 0);
  hid_device* event = Open("sim:dev1:2");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(api_.wake, nullptr);
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1).first; });
  EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
  api_.wake(event);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // A wake gives 0 like a timeout, where close and unplug give -1, so the reader knows the handle
  // is still usable.
  EXPECT_EQ(reader.get(), 0);

  // The wake line got no answer of its own: the next read's answer is its report.
  auto next = std::async(std::launch::async, [&] { return Read(event, 22, -1); });
  EXPECT_EQ(next.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(daemon_->Ctl({"inject", "id=dev1", "data=0401020304"}).exit_code, 0);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(next.get().second, (Bytes{0x04, 0x01, 0x02, 0x03, 0x04}));
  // A wake with no read waiting ends the next read at once, then reads wait again.
  api_.wake(event);
  // A blocking read, so the test would hang here if the wake sent before it were lost.
  EXPECT_EQ(Read(event, 22, -1).first, 0);
  // The one wake is used up. This read waits out its time, and the report after it shows that
  // questions and answers are still in step.
  EXPECT_EQ(Read(event, 22, 100).first, 0);
  ASSERT_EQ(daemon_->Ctl({"inject", "id=dev1", "data=0405"}).exit_code, 0);
  EXPECT_EQ(Read(event, 22, 2000).second, (Bytes{0x04, 0x05}));
  api_.close(event);
}

TEST_F(DaemonTest, InitFailureAndMissingSimulatorAreReported) {
  ASSERT_EQ(daemon_->Ctl({"fail_init", "rc:=-1"}).exit_code, 0);
  // The code set over the socket comes back unchanged, and its text is read with a null handle
  // because init has none.
  EXPECT_EQ(api_.init(), -1);
  EXPECT_EQ(std::wstring(api_.error(nullptr)), L"Simulated hid_init failure");
  ASSERT_EQ(daemon_->Ctl({"fail_init", "rc:=0"}).exit_code, 0);
  EXPECT_EQ(api_.init(), 0);

  // Changed in the middle of the test: the client must look the variable up again, and nothing
  // listens on this path.
  setenv(kSimulatorEnv, (daemon_->dir() + "/nobody.sock").c_str(), 1);
  EXPECT_EQ(api_.init(), -1);
  EXPECT_EQ(api_.enumerate(0, 0), nullptr);
  EXPECT_EQ(api_.open_path("sim:dev1:3"), nullptr);
  // With no simulator named at all, init fails as well.
  unsetenv(kSimulatorEnv);
  EXPECT_EQ(api_.init(), -1);
}

TEST(DaemonHotplugTest, ClientSourceReportsScenarioDevicesThenPlugsAndUnplugs) {
  // This scenario is an object with a "devices" list; other tests pass the bare array, and both
  // forms are accepted.
  Daemon daemon(R"({"devices":[{"preset":"keyboard","pid":6787,"serial":"KB0123456789"}]})");
  HotplugRecorder rec;
  auto source = ClientHotplugSource(daemon.socket());
  ASSERT_TRUE(
      source->Start([&](const auto& i) { rec.Add(true, i); }, [&](const auto& i) { rec.Add(false, i); }).ok());
  // Each preset has four interfaces, so the count goes 4, 8, 12 with the start, the plug and the
  // unplug. Waiting at each step makes sure its events arrived before the next change.
  ASSERT_TRUE(rec.WaitFor(4));
  ASSERT_EQ(daemon.Ctl({"plug", "preset=mouse", "pid=6802", "serial=MS0123456789"}).exit_code, 0);
  ASSERT_TRUE(rec.WaitFor(8));
  ASSERT_EQ(daemon.Ctl({"unplug", "id=dev1"}).exit_code, 0);
  ASSERT_TRUE(rec.WaitFor(12));
  // Stopped before the comparison, so no callback adds events meanwhile.
  source->Stop();

  std::vector<std::string> events;  // "+path@usage_page/serial" / "-…"
  for (const auto& [added, i] : rec.Snapshot()) {
    events.push_back((added ? "+" : "-") + i.path + "@" + std::to_string(i.usage_page) + "/" + i.serial_number);
  }
  // Usage pages are printed in decimal: 12 is 0x000C, 65280 is 0xFF00, 65281 is 0xFF01, 65472 is
  // 0xFFC0 and 65473 is 0xFFC1. An unplug repeats the page and serial of the plug.
  const std::vector<std::string> expected = {
      "+sim:dev1:0@1/KB0123456789",     "+sim:dev1:1@12/KB0123456789",    "+sim:dev1:2@65472/KB0123456789",
      "+sim:dev1:3@65280/KB0123456789", "+sim:dev2:0@1/MS0123456789",     "+sim:dev2:1@12/MS0123456789",
      "+sim:dev2:2@65473/MS0123456789", "+sim:dev2:3@65281/MS0123456789", "-sim:dev1:0@1/KB0123456789",
      "-sim:dev1:1@12/KB0123456789",    "-sim:dev1:2@65472/KB0123456789", "-sim:dev1:3@65280/KB0123456789",
  };
  EXPECT_EQ(events, expected);
}

TEST(DaemonScenarioTest, ScenarioRulesApplyAndABadFilePlugsNothing) {
  Daemon daemon(R"([{"preset":"mouse","pid":6802,"serial":"MS0123456789",
                     "rules":[{"prefix":"1203","action":"reply","reply":"120300"}]}])");
  setenv(kSimulatorEnv, daemon.socket().c_str(), 1);
  const auto& api = ClientHidApi();
  hid_device* control = api.open_path("sim:dev1:3");
  ASSERT_NE(control, nullptr);
  const Bytes status = Padded({0x12, 0x03}, 64);
  ASSERT_EQ(api.write(control, status.data(), status.size()), 64);
  Bytes buf(64);
  // A rule's reply is sent as written, 3 bytes here, where the default status reply would fill all
  // 64.
  EXPECT_EQ(api.read_timeout(control, buf.data(), buf.size(), 2000), 3);
  api.close(control);

  const std::string bad = daemon.dir() + "/bad.json";
  // The first device is valid and the second lacks its product id, so one bad entry must make the
  // whole file fail.
  std::ofstream(bad) << R"([{"preset":"mouse","pid":6802,"serial":"A"},{"preset":"mouse"}])";
  auto run = RunProcess({kDevsim, "--control", daemon.dir() + "/other.sock", "--scenario", bad});
  EXPECT_EQ(run.exit_code, 1);
  // The failed start must leave no socket behind.
  EXPECT_FALSE(std::filesystem::exists(daemon.dir() + "/other.sock"));
}

TEST(DaemonHotplugTest, ClientSourceMayBeStoppedFromItsOwnCallback) {
  Daemon daemon(R"([{"preset":"keyboard","pid":6787,"serial":"KB0123456789"}])");
  auto source = ClientHotplugSource(daemon.socket());
  std::atomic<int> calls{0};
  ASSERT_TRUE(StartThenStopFromFirstCallback(*source, calls));
  ASSERT_EQ(daemon.Ctl({"plug", "preset=mouse", "pid=6802", "serial=MS0123456789"}).exit_code, 0);
  // A fixed pause, since there is no event to wait for when the point is that none comes.
  std::this_thread::sleep_for(milliseconds(50));
  // One call in all: the keyboard's other three interfaces and the mouse plugged later must not be
  // reported after the stop.
  EXPECT_EQ(calls.load(), 1);
}

TEST(DaemonHotplugTest, StartFailsWithoutADaemon) {
  auto source = ClientHotplugSource("/tmp/devsim-test-no-such-dir/devsim.sock");
  // The folder does not exist, so the connection fails and Start has to say so at once.
  EXPECT_FALSE(source->Start(nullptr, nullptr).ok());
  // Stop must also cope with a source that did not start.
  source->Stop();
}

TEST(DaemonCtlTest, ReportsErrorsAndCustomDevices) {
  Daemon daemon;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The cases run in order on one daemon. The "1g" rule comes before dev1 exists, so its error
  // shows that the prefix is checked before the id. The plug then creates dev1 for the cases after
  // it. Its only interface is a control one, so inject works with the usage page and fails without
  // it, when an event interface is needed.
  const std::vector<Case> cases = {
      {{"bogus"}, 1, "{\"error\":\"unknown command: bogus\",\"ok\":false}\n"},
      {{"unplug", "id=dev7"}, 1, "{\"error\":\"unknown device: dev7\",\"ok\":false}\n"},
      {{"plug", "preset=toaster", "pid=1"}, 1, "{\"error\":\"unknown preset: toaster\",\"ok\":false}\n"},
      {{"plug", "preset=mouse", "pid=70000"},
       1,
       "{\"error\":\"product id must fit 16 bits\",\"ok\":false}\n"},
      {{"rule", "id=dev1", "prefix=1g"},
       1,
       "{\"error\":\"\\\"prefix\\\" must be hex bytes\",\"ok\":false}\n"},
      {{R"({"cmd":"plug","device":{"product_id":6900,"serial":"X","interfaces":[{"role":"control","usage_page":"0xFF00","interface_number":0}]}})"},
       0,
       "{\"id\":\"dev1\",\"ok\":true}\n"},
      {{"rule", "id=dev1", "prefix=12", "action=shout"},
       1,
       "{\"error\":\"unknown action: shout\",\"ok\":false}\n"},
      {{"inject", "id=dev1", "data=0102", "usage_page=0xFF00"}, 0, "{\"ok\":true}\n"},
      {{"inject", "id=dev1", "data=0102"},
       1,
       "{\"error\":\"device dev1 has no such interface\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = daemon.Ctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  json devices = daemon.CtlJson({"devices"});
  // Only the custom device is there: the refused plugs left nothing behind and used up no id.
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["interfaces"][0]["path"], "sim:dev1:0");
  // Given as the text "0xFF00" and returned as a number.
  EXPECT_EQ(devices["devices"][0]["device"]["interfaces"][0]["usage_page"], 0xFF00);
  // The command named no vendor, so this is the default.
  EXPECT_EQ(devices["devices"][0]["device"]["vendor_id"], 0x0B05);
}

// A Bluetooth keyboard's link dropped and brought back from the shell.
TEST(DaemonCtlTest, BluetoothLinkGoesAndComesBack) {
  Daemon daemon;
  json plug = daemon.CtlJson({"plug", "preset=bt_keyboard", "pid=6791", "serial=BT0000000001",
                              "name=VESK Strata K2 Keyboard"});
  ASSERT_EQ(plug["id"], "dev1");
  // A device that exists but is not a Bluetooth one, for the refusals below.
  ASSERT_EQ(daemon.CtlJson({"plug", "preset=keyboard", "pid=6787", "serial=KB0000000001"})["id"], "dev2");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The id dev1 survives the disconnect, and connecting twice succeeds. The plugged USB keyboard
  // dev2 and the unknown dev9 get the same error.
  const std::vector<Case> cases = {
      {{"bt_disconnect", "id=dev1"}, 0, "{\"ok\":true}\n"},
      {{"bt_connect", "id=dev1"}, 0, "{\"ok\":true}\n"},
      {{"bt_connect", "id=dev1"}, 0, "{\"ok\":true}\n"},
      {{"bt_connect"}, 1, "{\"error\":\"missing \\\"id\\\"\",\"ok\":false}\n"},
      {{"bt_connect", "id=dev2"}, 1, "{\"error\":\"no Bluetooth device dev2\",\"ok\":false}\n"},
      {{"bt_connect", "id=dev9"}, 1, "{\"error\":\"no Bluetooth device dev9\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = daemon.Ctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST(DaemonLifecycleTest, SocketIsPrivateAndSigtermEndsCleanlyWithClientsAttached) {
  auto daemon = std::make_unique<Daemon>();
  struct stat st {};
  ASSERT_EQ(stat(daemon->socket().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second daemon on the same socket refuses to steal it.
  auto second = RunProcess({kDevsim, "--control", daemon->socket()});
  EXPECT_EQ(second.exit_code, 1);
  // The first daemon must still own the socket after the second one gave up.
  EXPECT_EQ(daemon->Ctl({"ping"}).exit_code, 0);

  setenv(kSimulatorEnv, daemon->socket().c_str(), 1);
  ASSERT_EQ(daemon->Ctl({"plug", "preset=keyboard", "pid=6787", "serial=KB0123456789"}).exit_code, 0);
  const auto& api = ClientHidApi();
  hid_device* event = api.open_path("sim:dev1:2");
  ASSERT_NE(event, nullptr);
  // A blocked read and, below, a hot-plug subscription are the two long-lived connections the
  // daemon must end by itself on SIGTERM.
  auto reader = std::async(std::launch::async, [&] {
    Bytes buf(22);
    return api.read(event, buf.data(), buf.size());
  });
  auto source = ClientHotplugSource(daemon->socket());
  ASSERT_TRUE(source->Start(nullptr, nullptr).ok());
  EXPECT_EQ(daemon->Stop(), 0);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The client's read fails when the daemon goes away, instead of waiting for an answer.
  EXPECT_EQ(reader.get(), -1);
  EXPECT_FALSE(std::filesystem::exists(daemon->socket()));
  // The source and the handle are released after their daemon is gone, which must not hang either.
  source->Stop();
  api.close(event);
}

}  // namespace
}  // namespace devsim
