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

  qyx::e2e::NoticeRecorder notices_;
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
