// Display and power timers of the real service for thousands of serial numbers that no device
// has: the timers share one thread per table instead of one each, a missing device is logged
// once instead of every tick, and a stop signal still ends the service at once. Labelled plain:
// the stop is bounded in wall-clock time.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_activity.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class TimersE2ETest : public qyx::e2e::E2ETest {
 protected:
  // Time reports (63 ..) the service wrote to the simulated device `id`.
  size_t TimeReportsTo(const std::string& id) {
    size_t n = 0;
    for (const auto& w : Ctl({{"cmd", "writes"}}).value("writes", json::array())) {
      if (w.value("path", "").rfind("sim:" + id + ":", 0) == 0 && w.value("data", "").rfind("63", 0) == 0) ++n;
    }
    return n;
  }

  // Lines of the service's output from byte `from` on, without the two every request writes and
  // the present keyboard's own exchanges (its look-up, send, and the report and reply dumps).
  size_t LinesSince(size_t from, const std::string& present, std::string* sample) {
    const std::string log = qyx::testing::ReadFile(dir_ + "/service.log");
    std::istringstream in(from < log.size() ? log.substr(from) : "");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      const bool request = line.find("> StartEvent") != std::string::npos ||
                           line.find("> [API] POST /event/start") != std::string::npos;
      const bool own = line.find("> Device: " + present) != std::string::npos ||
                       line.find("> Target: " + present) != std::string::npos ||
                       line.find("> Send command to " + present) != std::string::npos ||
                       line.find("> Write to 6787:") != std::string::npos ||
                       line.find("> Read from 6787:") != std::string::npos;
      if (request || own) continue;
      if (n < 20) *sample += line + "\n";
      ++n;
    }
    return n;
  }
};

std::string Serial(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "EV%08d", i);
  return text;
}

TEST_F(TimersE2ETest, ThousandsOfTimersForAbsentDevicesCostFewThreadsAndLogLines) {
  StartDevsim();
  if (HasFatalFailure()) return;
  // One keyboard that is there: its time display keeps working among the absent ones.
  const std::string present = "KBTIMERS0001";
  const std::string id =
      Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", present}}).value("id", "");
  StartService();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(qyx::testing::WaitFor([&] {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/device/list");
    return res && res->status == 200 && res->body.find(present) != std::string::npos;
  }, 30s));
  const size_t log_from = qyx::testing::ReadFile(dir_ + "/service.log").size();

  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  auto start = [&](const std::string& serial, const json& event) {
    const json body = {{"product_id", "6787"}, {"serial_number", serial}, {"events", json::array({event})},
                       {"duration", 1000}};
    auto res = client.Post("/event/start", body.dump(), "application/json");
    return res ? res->status : 0;
  };
  const json time_event = {{"event_name", "time_event"}, {"is_oled", true}, {"is_24_clock", true}};
  const json power_event = {{"event_name", "power_event"}, {"interval", 1000}, {"event_index", 1}};
  constexpr int kEach = 1500;
  ASSERT_EQ(start(present, time_event), 200);
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(start(Serial(i), time_event), 200) << i;
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(start(Serial(i), power_event), 200) << i;

  // Every timer has ticked a few times: the present keyboard got three more time reports.
  const size_t reports = TimeReportsTo(id);
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return TimeReportsTo(id) >= reports + 3; }, 30s))
      << "the present keyboard's time display stopped";

  const size_t threads = qyx::testing::ThreadsOf(service_->pid()).size();
  EXPECT_LT(threads, 32u) << "threads of the service with " << 2 * kEach + 1 << " timers";
  std::string sample;
  const size_t lines = LinesSince(log_from, present, &sample);
  EXPECT_LT(lines, 100u) << "log lines besides the requests' own; the first ones:\n" << sample;

  const auto signalled = Clock::now();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  const auto status = service_->Wait(5s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::fprintf(stderr, "timers: %zu threads, %zu log lines, stop in %lld ms\n", threads, lines,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
