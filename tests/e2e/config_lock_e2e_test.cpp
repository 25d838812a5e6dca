// Another program of the same user that takes the flock on config.json.lock and keeps it: through
// the real service, a config write gives up after the lock wait with 503 and changes nothing, the
// device routes answer meanwhile, and neither the start nor the stop of the service waits for that
// program. Labelled plain: the bounds are wall-clock ones.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "qyx/config.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qyx::testing::Output;
using qyx::testing::Process;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;

constexpr char kKeyboard[] = "KBLOCK000001";
constexpr char kLockedBody[] = R"({"error":"configuration is locked by another process"})";
// What a locked-out write may take beyond the lock wait, on two busy cores.
constexpr auto kSlack = 1500ms;

class ConfigLockE2ETest : public qyx::e2e::E2ETest {
 protected:
  // `flock` (util-linux) holds the lock in a process of its own until the test ends it.
  void HoldLock() {
    auto started = Process::Start({"flock", ConfigPath() + ".lock", "sh", "-c", "echo held; exec sleep 600"},
                                  std::nullopt, Output::kCapture);
    ASSERT_TRUE(started);
    holder_.emplace(std::move(*started));
    ASSERT_EQ(holder_->ReadLine(), "held");
  }

  void TearDown() override {
    holder_.reset();
    E2ETest::TearDown();
  }

  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    Clock::duration took{};
  };

  // POST /config from `count` clients at once, each with a key of its own; `answered` counts the
  // answers as they come.
  std::vector<std::thread> PostConfigAtOnce(int count, std::vector<Answer>& answers, std::atomic<int>& answered) {
    answers.assign(static_cast<size_t>(count), Answer{});
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([this, i, &answers, &answered] {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10s);
        const auto start = Clock::now();
        auto res = client.Post("/config", json{{"lock_test_" + std::to_string(i), i}}.dump(), "application/json");
        Answer& a = answers[static_cast<size_t>(i)];
        a.took = Clock::now() - start;
        if (res) {
          a.status = res->status;
          a.body = res->body;
        }
        ++answered;
      });
    }
    return clients;
  }

  std::optional<Process> holder_;
};

TEST_F(ConfigLockE2ETest, AHeldLockCostsAConfigWriteTheWaitAndNothingElse) {
  StartDevsim();
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", kKeyboard}});
  StartService();
  httplib::Client device("127.0.0.1", port_);
  device.set_read_timeout(10s);
  ASSERT_TRUE(WaitFor([&] {
    auto res = device.Get("/device/list");
    return res && res->body.find(kKeyboard) != std::string::npos;
  }));
  const std::string before = ReadFile(ConfigPath());
  HoldLock();
  if (HasFatalFailure()) return;

  constexpr int kWrites = 70;
  std::vector<Answer> answers;
  std::atomic<int> answered{0};
  auto clients = PostConfigAtOnce(kWrites, answers, answered);
  // While the writes wait for the lock, the device routes answer at once.
  const std::string send = json{{"product_id", "6787"}, {"serial_number", kKeyboard}, {"command", "USA="}}.dump();
  httplib::Client during("127.0.0.1", port_);
  during.set_read_timeout(3s);
  for (int round = 1; answered < kWrites || round <= 3; ++round) {
    auto start = Clock::now();
    auto list = during.Get("/device/list");
    EXPECT_LT(Clock::now() - start, 1s) << "GET /device/list, round " << round;
    start = Clock::now();
    auto sent = during.Post("/device/send", send, "application/json");
    EXPECT_LT(Clock::now() - start, 1s) << "POST /device/send, round " << round;
    if (!list || !sent) {
      ADD_FAILURE() << "no answer from the device routes in round " << round;
      break;
    }
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(sent->status, 200) << sent->body;
  }
  for (auto& c : clients) c.join();

  for (int i = 0; i < kWrites; ++i) {
    const Answer& a = answers[static_cast<size_t>(i)];
    EXPECT_EQ(a.status, 503) << i;
    EXPECT_EQ(a.body, kLockedBody) << i;
    EXPECT_LT(a.took, qyx::config::kLockWait + kSlack) << i;
  }
  EXPECT_EQ(ReadFile(ConfigPath()), before);

  // Once the other program lets go, writes go through, and none of the refused ones comes back.
  holder_.reset();
  auto res = device.Post("/config", R"({"after": 1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const json file = json::parse(ReadFile(ConfigPath()));
  EXPECT_EQ(file.value("after", 0), 1);
  const json old = json::parse(before);
  for (const auto& [key, value] : old.items()) EXPECT_EQ(file[key], value) << key;
  for (const auto& [key, value] : file.items()) EXPECT_NE(key.rfind("lock_test_", 0), 0u) << key;
}

// The service starts while the lock is held (its defaults wait once, then go on), and a stop while
// writes wait for the lock ends it in order at once.
TEST_F(ConfigLockE2ETest, StartAndStopNeverWaitForAnotherProgramsLock) {
  StartDevsim();
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", kKeyboard}});
  // A first life makes the file; the second one starts with the lock held.
  StartService();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  ASSERT_EQ(service_->Wait(5s), 0);
  const std::string before = ReadFile(ConfigPath());
  HoldLock();
  if (HasFatalFailure()) return;
  const auto started = Clock::now();
  StartService();
  if (HasFatalFailure()) return;
  EXPECT_LT(Clock::now() - started, qyx::config::kLockWait + 5s);

  constexpr int kWrites = 8;
  std::vector<Answer> answers;
  std::atomic<int> answered{0};
  auto clients = PostConfigAtOnce(kWrites, answers, answered);
  // The writes past the few allowed to wait are answered at once; the others wait now.
  ASSERT_TRUE(WaitFor([&] { return answered >= 1; }, 10s));
  const auto signalled = Clock::now();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  EXPECT_LT(answered, kWrites) << "no write was waiting for the lock at the signal";
  const auto status = service_->Wait(2s);
  for (auto& c : clients) c.join();
  ASSERT_TRUE(status.has_value()) << "still running 2 s after the signal";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  for (const auto& a : answers) EXPECT_NE(a.status, 200);
  EXPECT_EQ(ReadFile(ConfigPath()), before);
  const std::string log = ReadFile(dir_ + "/service.log");
  const auto last_line_start = log.rfind('\n', log.size() - 2);
  EXPECT_NE(log.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1).find("> ------ Service exit ------"),
            std::string::npos)
      << log;
}

}  // namespace
