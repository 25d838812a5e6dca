// The real service against hostile local programs: a WebSocket client that sends and never reads
// its replies, and a program on the session bus that sends one enormous notification. Memory is
// read from /proc, so these tests run in the plain tree only (a sanitizer keeps freed memory).
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/hex.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace qyx::e2e {
namespace {

using json = nlohmann::json;
using qyx::testing::RawWebSocket;
using qyx::testing::WaitFor;
using namespace std::chrono_literals;

constexpr int kWebSocketPort = 9013;
constexpr long kMiB = 1 << 20;

// A /proc/<pid>/status figure in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

class HostileLocalE2ETest : public E2ETest {
 protected:
  void StartServiceWithKeyboard() {
    StartDevsim();
    if (HasFatalFailure()) return;
    std::mt19937_64 rng(std::random_device{}());
    serial_ = "KB" + std::to_string(1000000000 + rng() % 8999999999ULL);
    Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial_}});
    StartService();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] {
      httplib::Client client("127.0.0.1", port_);
      auto res = client.Get("/device/list");
      return res && res->body.find(serial_) != std::string::npos;
    })) << "the service never listed the keyboard";
  }
  long Rss() const { return StatusBytes(service_->pid(), "VmRSS"); }

  std::string serial_;
};

// ---- WebSocket ------------------------------------------------------------------------------

TEST_F(HostileLocalE2ETest, AWebSocketClientThatNeverReadsStaysBoundedAndItsMemoryIsGivenBack) {
  ASSERT_NO_FATAL_FAILURE(StartServiceWithKeyboard());
  // Another program may hold the port: ours binds it once free (it tries every 3 s). A connection
  // an earlier service closed (TIME_WAIT) does not keep it.
  if (!WaitFor([&] { return qyx::testing::ListensOn(service_->pid(), kWebSocketPort); }, 30s)) {
    QYX_SKIP_OR_FAIL("127.0.0.1:9013 is held by another program");
  }
  const long start = Rss();
  const long peak_before = StatusBytes(service_->pid(), "VmHWM");
  ASSERT_GT(start, 0);

  const std::string request =
      "<root><command>GetMacroList</command><device>" + std::string(900 * 1000, 'x') + "</device></root>";
  int sent = 0;
  bool answered = false;
  {
    RawWebSocket flood(kWebSocketPort, 4096);
    ASSERT_TRUE(flood.open());
    // 200 requests would leave 180 MB of replies waiting if every one were kept.
    for (; sent < 200 && flood.SendText(request); ++sent) {
      if (sent == 2) {
        // Another client is served meanwhile.
        RawWebSocket other(kWebSocketPort);
        ASSERT_TRUE(other.open());
        ASSERT_TRUE(other.SendText("<root><command>GetLumoSyncState</command><device>1</device></root>"));
        answered = other.ReadText() == "{\"command\":\"GetLumoSyncState\",\"device\":\"1\",\"1\":false}";
      }
    }
  }
  EXPECT_TRUE(answered);
  const long peak = StatusBytes(service_->pid(), "VmHWM");
  // What waits for that client stays a few MiB: its peak is far below what it sent.
  EXPECT_LT(peak - std::max(start, peak_before), 48 * kMiB)
      << "peak " << peak / kMiB << " MiB after " << sent << " requests, from " << start / kMiB << " MiB";
  // It closed, or was closed: the memory goes back.
  long now = 0;
  EXPECT_TRUE(WaitFor([&] { return (now = Rss()) - start < 20 * kMiB; }, 10s))
      << "RSS " << now / kMiB << " MiB, " << start / kMiB << " MiB at the start";
  std::printf("WebSocket flood: %d requests sent, RSS %ld MiB at the start, peak %ld MiB, %ld MiB after\n", sent,
              start / kMiB, peak / kMiB, now / kMiB);
  // And the endpoint still answers.
  RawWebSocket after(kWebSocketPort);
  ASSERT_TRUE(after.open());
  ASSERT_TRUE(after.SendText("<root><command>GetLumoSyncState</command><device>2</device></root>"));
  EXPECT_EQ(after.ReadText(), "{\"command\":\"GetLumoSyncState\",\"device\":\"2\",\"1\":false}");
}

// ---- D-Bus ----------------------------------------------------------------------------------

constexpr const char* kCPUUsage = "com.vesk.qyx.event.hardware.cpuusage";

// Sends Post signals as another program on the session bus would, built entry by entry.
class BusSender {
 public:
  BusSender() { EXPECT_GE(sd_bus_open_user(&bus_), 0); }
  ~BusSender() { sd_bus_flush_close_unref(bus_); }
  BusSender(const BusSender&) = delete;
  BusSender& operator=(const BusSender&) = delete;

  // Post(kCPUUsage, {"value": value} and `junk` keys more).
  void Send(double value, size_t junk = 0) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_, &m, "/com/vesk/qyx/event", "com.vesk.qyx.Event", "Post"), 0);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(m, &sd_bus_message_unref);
    ASSERT_GE(sd_bus_message_append(m, "s", kCPUUsage), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "value", "d", value), 0);
    for (size_t i = 0; i < junk; ++i) {
      const std::string key = "junk" + std::to_string(i);
      ASSERT_GE(sd_bus_message_append(m, "{sv}", key.c_str(), "x", static_cast<int64_t>(i)), 0);
    }
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_send(bus_, m, nullptr), 0);
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }

 private:
  sd_bus* bus_ = nullptr;
};

TEST_F(HostileLocalE2ETest, AHugeNotificationTakesNoMemoryAndTheNextValueIsShown) {
  ASSERT_NO_FATAL_FAILURE(StartServiceWithKeyboard());
  // The keyboard's activity display with the CPU usage on place 1, every second.
  httplib::Client client("127.0.0.1", port_);
  const json activity = {{"event_name", "activity_event"},
                         {"activities", json::array({json{{"id", 0}, {"show_index", 1}}})},
                         {"interval", 1000}};
  auto res = client.Post("/event/start",
                         json{{"product_id", "6787"},
                              {"serial_number", serial_},
                              {"events", json::array({activity})},
                              {"duration", 1000}}
                             .dump(),
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  // The CPU usages (x 100) the activity reports written to the keyboard have shown.
  auto shown = [&] {
    std::vector<int> values;
    for (const auto& w : Ctl({{"cmd", "writes"}}).value("writes", json::array())) {
      auto data = qyx::testing::ParseHex(w.value("data", ""));
      if (!data) continue;
      if (data->size() == 65 && (*data)[0] == 0) data->erase(data->begin());
      if (data->size() >= 8 && (*data)[0] == 0x66 && (*data)[4] == 0x00 && (*data)[5] == 0x01) {
        values.push_back((*data)[6] | ((*data)[7] << 8));
      }
    }
    return values;
  };
  auto shows = [&](int value) {
    return WaitFor(
        [&] {
          const auto values = shown();
          return !values.empty() && values.back() == value;
        },
        20s);
  };

  BusSender sender;
  ASSERT_NO_FATAL_FAILURE(sender.Send(0.11));
  ASSERT_TRUE(shows(11)) << ::testing::PrintToString(shown());
  const long start = Rss();
  ASSERT_GT(start, 0);

  ASSERT_NO_FATAL_FAILURE(sender.Send(0.99, 2'000'000));
  ASSERT_NO_FATAL_FAILURE(sender.Send(0.22));
  EXPECT_TRUE(shows(22)) << ::testing::PrintToString(shown());
  const auto values = shown();
  EXPECT_EQ(std::count(values.begin(), values.end(), 99), 0) << "the huge notification's value was shown";
  const long after = Rss();
  EXPECT_LT(after - start, 20 * kMiB) << "RSS " << after / kMiB << " MiB, " << start / kMiB << " MiB before";
  std::printf("Huge notification: RSS %ld MiB before, %ld MiB after, peak %ld MiB\n", start / kMiB, after / kMiB,
              StatusBytes(service_->pid(), "VmHWM") / kMiB);
  // The drop is logged.
  EXPECT_TRUE(WaitFor([&] {
    return qyx::testing::ReadFile(dir_ + "/service.log").find("Dropped notification " + std::string(kCPUUsage)) !=
           std::string::npos;
  }));
}

}  // namespace
}  // namespace qyx::e2e
