// The stand-alone service against the devsim daemon, where time is the point: a stop signal ends
// the service in order within 2 s, a keyboard that never answers holds up only itself, and a
// crowd of arrivals settles together. Labelled plain: the bounds are wall-clock ones.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "qyx/records.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;

constexpr char kConnected[] = "com.vesk.qyx.event.device.connected";
constexpr char kDisconnected[] = "com.vesk.qyx.event.device.disconnected";

// The serial a device notification names.
std::string SerialOf(const qyx::e2e::NoticeRecorder::Notice& n) {
  return json::parse(n.message, nullptr, false).value("deviceSN", "");
}

class StopE2ETest : public qyx::e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (HasFatalFailure()) return;
    notices_.Start({kConnected, kDisconnected});
  }

  void TearDown() override {
    service_.reset();
    devsim_.reset();
    notices_.Stop();
    E2ETest::TearDown();
  }

  std::vector<qyx::e2e::NoticeRecorder::Notice> Notices(const std::string& name) { return notices_.Named(name); }

  std::string Plug(const std::string& serial) {
    return Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}}).value("id", "");
  }

  // A keyboard whose serial query is never answered.
  std::string PlugSilent(const std::string& serial) {
    const std::string id = Plug(serial);
    Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "1214"}, {"action", "silence"}});
    return id;
  }

  // A Bluetooth keyboard (the simulator's peripheral and its HID node).
  std::string PlugBluetooth(const std::string& serial) {
    return Ctl({{"cmd", "plug"},
                {"preset", "bt_keyboard"},
                {"pid", 6791},
                {"serial", serial},
                {"name", "VESK Strata K2 Keyboard"}})
        .value("id", "");
  }

  // Leaves every report that starts with `prefix` (hex) unanswered.
  void Silence(const std::string& id, const std::string& prefix) {
    Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", prefix}, {"action", "silence"}});
  }

  // How many reports starting with `prefix` (hex) the service wrote to the device.
  size_t WritesTo(const std::string& id, bool bluetooth, const std::string& prefix) {
    const json reply = bluetooth ? Ctl({{"cmd", "bt_writes"}, {"id", id}}) : Ctl({{"cmd", "writes"}});
    size_t n = 0;
    for (const auto& w : reply.value("writes", json::array())) {
      if (!bluetooth && w.value("path", "").rfind("sim:" + id + ":", 0) != 0) continue;
      if (w.value("data", "").rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // The body of POST /device/send: one report, or a list of them.
  static std::string SendBody(const std::string& serial, const std::string& pid,
                              const std::vector<std::vector<uint8_t>>& reports, bool list) {
    json body = {{"product_id", pid}, {"serial_number", serial}};
    if (list) {
      json commands = json::array();
      for (const auto& r : reports) commands.push_back(qyx::records::EncodeBase64(r));
      body["commands"] = commands;
    } else {
      body["command"] = qyx::records::EncodeBase64(reports.front());
    }
    return body.dump();
  }

  // The service's output ends with the exit line.
  void ExpectExitLineLast() {
    const std::string log = ReadFile(dir_ + "/service.log");
    const auto last_line_start = log.rfind('\n', log.size() - 2);
    const std::string last = log.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1);
    EXPECT_NE(last.find("> ------ Service exit ------"), std::string::npos) << last;
  }

  qyx::e2e::NoticeRecorder notices_;
};

// A 64-byte report: head then zeros.
std::vector<uint8_t> Report(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> report(64, 0);
  std::copy(head.begin(), head.end(), report.begin());
  return report;
}

// One POST /device/send on a thread of its own: its status (0 when it got no answer) and how long
// it took.
class Request {
 public:
  Request(int port, std::string body, std::chrono::seconds limit)
      : thread_([this, port, body = std::move(body), limit] {
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(limit);
          const auto start = Clock::now();
          auto res = client.Post("/device/send", body, "application/json");
          took_ = Clock::now() - start;
          status_ = res ? res->status : 0;
        }) {}
  ~Request() { Join(); }
  int status() {
    Join();
    return status_;
  }
  Clock::duration took() {
    Join();
    return took_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  int status_ = 0;
  Clock::duration took_{};
  std::thread thread_;
};

std::string Serial(const char* prefix, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%08d", prefix, i);
  return text;
}

TEST_F(StopE2ETest, StopSignalEndsTheServiceInOrder) {
  struct Case {
    int signal;
    const char* line;
  };
  const Case cases[] = {{SIGTERM, "Received SIGTERM, stopping"}, {SIGINT, "Received SIGINT, stopping"}};
  StartDevsim();
  Plug("KBSTOP000001");
  Ctl({{"cmd", "plug"}, {"preset", "mouse"}, {"pid", 6802}, {"serial", "MSSTOP000001"}});
  size_t lives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StartService();
    ++lives;
    ASSERT_TRUE(WaitFor([&] { return Notices(kConnected).size() == 2 * lives; }));
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(service_->pid(), c.signal), 0);
    const auto status = service_->Wait(2s);
    ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(Clock::now() - signalled, 2s);

    // Every device the life had is announced gone.
    ASSERT_TRUE(WaitFor([&] { return Notices(kDisconnected).size() == 2 * lives; }, 2s));
    std::vector<std::string> gone;
    for (const auto& n : Notices(kDisconnected)) gone.push_back(SerialOf(n));
    std::sort(gone.end() - 2, gone.end());
    EXPECT_EQ(std::vector<std::string>(gone.end() - 2, gone.end()),
              (std::vector<std::string>{"KBSTOP000001", "MSSTOP000001"}));

    // The lines of the stop reached the output, the exit line last.
    const std::string log = ReadFile(dir_ + "/service.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const auto last_line_start = log.rfind('\n', log.size() - 2);
    const std::string last = log.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1);
    EXPECT_NE(last.find("> ------ Service exit ------"), std::string::npos) << last;
  }
}

TEST_F(StopE2ETest, ASilentKeyboardDelaysOnlyItself) {
  StartDevsim();
  StartService();
  PlugSilent("SILENT000009");
  const auto plugged = Clock::now();
  Plug("KBTALK000001");
  ASSERT_TRUE(WaitFor([&] { return !Notices(kConnected).empty(); }, 20s));
  const auto first = Notices(kConnected).front();
  EXPECT_EQ(SerialOf(first), "KBTALK000001");
  // The silent keyboard holds up its own opening for ten serial tries with half a second's pause
  // after each: at least 5 s. The talking one, opened beside it, needs well under that even on a
  // busy machine with two cores.
  EXPECT_LT(first.at - plugged, 4s);
}

TEST_F(StopE2ETest, ThirtyTwoArrivalsAllAnswerWithinThreeSecondsOfTheLastPlug) {
  constexpr int kDevices = 32;
  StartDevsim();
  StartService();
  for (int i = 0; i < kDevices; ++i) Plug(Serial("KBCR", i));
  const auto last_plug = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Notices(kConnected).size() == kDevices; }, 60s))
      << Notices(kConnected).size() << " announced";
  httplib::Client client("127.0.0.1", port_);
  std::vector<uint8_t> command(64, 0);
  command[0] = 0x51;
  command[1] = 0x20;
  for (int i = 0; i < kDevices; ++i) {
    const std::string body = json{{"product_id", "6787"},
                                   {"serial_number", Serial("KBCR", i)},
                                   {"command", qyx::records::EncodeBase64(command)}}
                                 .dump();
    auto res = client.Post("/device/send", body, "application/json");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
  }
  const auto all_answered = Clock::now();
  EXPECT_LT(Notices(kConnected).back().at - last_plug, 3s);
  EXPECT_LT(all_answered - last_plug, 3s);
}

// How often the service's output has `text`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A request of 32 reports to a device that never answers holds the one command lock for its writes
// and one reply wait, as the README states: 32 x 5 ms, then 5 s over USB or 1 s over Bluetooth. A
// command to another keyboard sent meanwhile waits no longer. Two seconds more for a busy machine
// with two cores; thirty reply waits would take 150 s (USB) or 30 s (Bluetooth).
TEST_F(StopE2ETest, ASilentDeviceHoldsTheCommandLockForOneReplyWaitOnly) {
  struct Case {
    const char* name;
    bool bluetooth;
    std::chrono::milliseconds reply_wait;
  };
  const Case cases[] = {{"usb", false, 5000ms}, {"bluetooth", true, 1000ms}};
  StartDevsim();
  StartService();
  Plug("KBTALK000002");
  ASSERT_TRUE(WaitFor([&] { return Notices(kConnected).size() == 1; }, 20s));
  size_t connected = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = c.bluetooth ? "BTSILENT0001" : "KBSILENT0001";
    const std::string id = c.bluetooth ? PlugBluetooth(serial) : Plug(serial);
    ++connected;
    ASSERT_TRUE(WaitFor([&] { return Notices(kConnected).size() == connected; }, 20s));
    Silence(id, "5141");
    const auto bound = 32 * 5ms + c.reply_wait + 2s;
    Request held(port_, SendBody(serial, c.bluetooth ? "6791" : "6787", std::vector(32, Report({0x51, 0x41})), true),
                 60s);
    ASSERT_TRUE(WaitFor([&] { return WritesTo(id, c.bluetooth, "5141") > 0; }));
    Request other(port_, SendBody("KBTALK000002", "6787", {Report({0x51, 0x20})}, false), 60s);
    EXPECT_EQ(held.status(), 500);
    RecordProperty(std::string("held_ms ") + c.name,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held.took()).count()));
    EXPECT_LT(held.took(), bound) << std::chrono::duration_cast<std::chrono::milliseconds>(held.took()).count();
    EXPECT_EQ(other.status(), 200);
    EXPECT_LT(other.took(), bound) << std::chrono::duration_cast<std::chrono::milliseconds>(other.took()).count();
    // One read, which waited out its time-out.
    const std::string reads = "Read multiple command response on " + serial;
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(dir_ + "/service.log"), reads) > 0; }));
    EXPECT_EQ(Occurrences(ReadFile(dir_ + "/service.log"), reads), 1u);
    Ctl({{"cmd", "unplug"}, {"id", id}});
  }
}

// A stop signal that comes while an exchange waits for a device that never answers: the devices
// are closed first, which ends the wait, so the service ends within a second with status 0 and
// the exit line last. One report is the mouse calibration command, the longest wait (15 s over USB,
// 11 s before the read over Bluetooth); several reports would be read 30 times.
TEST_F(StopE2ETest, StopSignalDuringAnExchangeWithASilentDeviceEndsWithinASecond) {
  struct Case {
    const char* name;
    bool bluetooth;
    bool several;
  };
  const Case cases[] = {
      {"usb, one report", false, false},
      {"usb, several reports", false, true},
      {"bluetooth, one report", true, false},
      {"bluetooth, several reports", true, true},
  };
  StartDevsim();
  size_t lives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    ++lives;
    const std::string serial = Serial(c.bluetooth ? "BTEX" : "KBEX", static_cast<int>(lives));
    const std::string id = c.bluetooth ? PlugBluetooth(serial) : Plug(serial);
    ASSERT_TRUE(WaitFor([&] { return Notices(kConnected).size() == lives; }, 20s));
    const std::string prefix = c.several ? "5141" : "513501";
    Silence(id, prefix);
    const std::vector<std::vector<uint8_t>> reports(c.several ? 4 : 1,
                                                    c.several ? Report({0x51, 0x41}) : Report({0x51, 0x35, 0x01}));
    Request request(port_, SendBody(serial, c.bluetooth ? "6791" : "6787", reports, c.several), 60s);
    ASSERT_TRUE(WaitFor([&] { return WritesTo(id, c.bluetooth, prefix) == reports.size(); }));
    std::this_thread::sleep_for(500ms);  // half a second into the reply wait, as outside testing did
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
    const auto status = service_->Wait(5s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
    EXPECT_EQ(*status, 0);
    RecordProperty(std::string("stop_ms ") + c.name,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ExpectExitLineLast();
    EXPECT_NE(request.status(), 200);
    service_.reset();
    Ctl({{"cmd", "unplug"}, {"id", id}});
  }
}

// A stop signal while a Bluetooth keyboard that does not answer its queries is still being opened:
// its closed read channel fails the queries as closed, so they end at once instead of trying again
// twenty times half a second apart.
TEST_F(StopE2ETest, StopSignalWhileASilentBluetoothKeyboardOpensEndsWithinASecond) {
  StartDevsim();
  StartService();
  const std::string id = PlugBluetooth("BTOPEN000001");
  Silence(id, "12");  // the status and serial-number queries
  ASSERT_TRUE(WaitFor([&] { return WritesTo(id, true, "1214") > 0; }, 20s));
  const auto signalled = Clock::now();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  const auto status = service_->Wait(15s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running 15 s after the signal";
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ExpectExitLineLast();
  EXPECT_TRUE(Notices(kConnected).empty());
}

// Stop signals that arrive while clients keep writing config.json: every write either finished or
// never began, so no temporary config.json.XXXXXX is left in the folder and the file still parses.
TEST_F(StopE2ETest, StopSignalsDuringConfigWritesLeaveNoTemporaryFile) {
  StartDevsim();
  const std::filesystem::path folder = std::filesystem::path(ConfigPath()).parent_path();
  for (int life = 0; life < 8; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    StartService();
    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(1s);
        client.set_read_timeout(2s);
        for (int i = 0; !stop; ++i) {
          const json body = {{"stop_test_" + std::to_string(w), std::string(4096, static_cast<char>('a' + i % 26))}};
          auto res = client.Post("/config", body.dump(), "application/json");
          if (!res) break;  // the server went away
          if (res->status == 200) ++written;
        }
      });
    }
    ASSERT_TRUE(WaitFor([&] { return written >= 8; }));
    ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
    const auto status = service_->Wait(5s);
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
    EXPECT_EQ(*status, 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().rfind("config.json.", 0) == 0 &&
                    entry.path().filename() != "config.json.lock",
                false)
          << "left behind: " << entry.path();
    }
    EXPECT_FALSE(json::parse(ReadFile(ConfigPath()), nullptr, false).is_discarded());
    service_.reset();
  }
}

}  // namespace
