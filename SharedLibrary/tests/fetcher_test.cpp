/*
 * Tests DeviceFetcher over real loopback sockets: a scripted HTTP server, a port where nobody
 * listens, and one that connects but stays silent. The fixture writes the port to config.json in a
 * temporary folder, where the fetcher looks it up, and hands over a fake clock and a recording
 * logger. A fetch is then judged by the devices it returns, the requests that arrived, the pauses
 * asked of the clock and the lines logged. The real boot clock has a test of its own at the end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "SharedLibrary/tests/recording_log.h"
#include "qyx/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback_http.h"
#include "tests/support/port_cases.h"

namespace vesk::shared {
namespace {

using namespace std::chrono_literals;
using test::RecordingWriter;
using test::ScopedEnv;
using test::TempDir;

const char* kKeyboard =
    R"({"pid":6787,"vid":2821,"name":"VESK Keyboard","sn":"KB0000000001","dongle_sn":"","connection_type":"usb","device_type":"keyboard","with_booster":true})";
// Well formed except for a device_type outside the enumeration, so a list drops this record and
// goes on.
const char* kUnknown =
    R"({"pid":6800,"vid":2821,"name":"Unknown","sn":"UN0000000001","dongle_sn":"","connection_type":"usb","device_type":"unknown","with_booster":false})";
// Lacks dongle_sn, a required key, so a list that contains it fails as a whole.
const char* kNoDongle =
    R"({"pid":6787,"vid":2821,"name":"VESK Keyboard","sn":"KB0000000001","connection_type":"usb","device_type":"keyboard","with_booster":false})";

// A small HTTP server on a free loopback port answering GET /device/list from a script of
// bodies (the last one repeats), recording when each request came.
class FakeService {
 public:
  FakeService()
      : http_(std::make_unique<qyx::testing::LoopbackHttp>([this](httplib::Server& server) {
          server.Get("/device/list", [this](const httplib::Request&, httplib::Response& res) {
            // The handler runs on the server's thread while the test may call answer() or
            // requests().
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(std::chrono::steady_clock::now());
            // Request n gets body n, and later ones get the last: with two bodies, three requests
            // use indexes 0, 1 and 1. The list must not be empty, or size() - 1 wraps around.
            std::size_t index = std::min(times_.size() - 1, bodies_.size() - 1);
            res.status = statuses_[index];
            res.set_content(bodies_[index], "application/json; charset=utf-8");
          });
        })) {}
  ~FakeService() { http_.reset(); }  // joins the server before the fields its handler uses go
  // Statuses pair with bodies by index, so a given list must be at least as long as the bodies;
  // without one, every reply is 200. Requests are counted from the server's start and not from
  // this call, so the script is set before the first fetch.
  void answer(std::vector<std::string> bodies, std::vector<int> statuses = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (statuses.empty()) statuses.assign(bodies.size(), 200);
    bodies_ = std::move(bodies);
    statuses_ = std::move(statuses);
  }
  std::vector<std::chrono::steady_clock::time_point> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned as a copy made under the lock, so the caller can read it while further requests
    // arrive.
    return times_;
  }
  int port() const { return http_->port(); }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<std::string> bodies_{"[]"};
  std::vector<int> statuses_{200};
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::unique_ptr<qyx::testing::LoopbackHttp> http_;  // last: made once the fields its handler uses exist
};

// A TCP socket bound on a loopback port; listening or not.
class RawSocket {
 public:
  explicit RawSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
    // below reads back which. Staying bound without listening keeps the port reserved while
    // connections to it are refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The kernel completes connections into the backlog without an accept() call, so a client
    // connects and then waits for a reply that never comes.
    if (listening) ::listen(fd_, 8);
  }
  ~RawSocket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() {
    logger_ = test::RecordingLogger(lines_, logger_);
  }

  // Takes any JSON value, so a test can store a text or a wrong type under "port" as well as a
  // number.
  void setPort(const nlohmann::json& port) {
    test::WriteFile(dir_.path() + "/VESK/config.json", nlohmann::json{{"port", port}}.dump());
  }

  // Every fetcher made here shares the fixture's logger and clock, so pauses and log lines add up
  // across fetches within one test.
  DeviceFetcher fetcher(std::chrono::milliseconds timeout = 5s) {
    DeviceFetcher::Options options;
    options.logger = logger_.get();
    options.clock = clock_;
    options.requestTimeout = timeout;
    return DeviceFetcher(options);
  }

  // The logged lines without their time stamp and source position: "DBG Fetch Device times: 0".
  std::vector<std::string> logged() {
    VESKLog::flush();
    std::vector<std::string> out;
    for (const auto& line : lines_->lines()) {
      // <time> <tag> <file:line> <message>\n
      auto first = line.find(' ');
      auto second = line.find(' ', first + 1);
      auto third = line.find(' ', second + 1);
      // Cuts out the position between the second and third space, and the final newline. For "T
      // DBG a.cpp:7 Msg\n" the spaces are at 1, 5 and 13 and the size is 18, so the pieces are
      // "DBG " and the 3 characters "Msg". The time stamp must not contain a space.
      out.push_back(line.substr(first + 1, second - first) + line.substr(third + 1, line.size() - third - 2));
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path()};
  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<VESKLog> logger_;
  std::shared_ptr<qyx::testing::FakeClock> clock_ = std::make_shared<qyx::testing::FakeClock>();
};

// An empty array is a successful answer, so there is neither a second attempt nor a pause.
TEST_F(FetcherTest, EmptyListTakesOneAttempt) {
  FakeService service;
  setPort(service.port());
  EXPECT_TRUE(fetcher().fetchDevices().empty());
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(clock_->Pauses().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"DBG Fetch Device times: 0", "DBG Fetched Device Count: 0"}));
}

TEST_F(FetcherTest, NothingListeningGivesFiveAttemptsThenEmpty) {
  RawSocket closed(/*listening=*/false);
  setPort(closed.port());
  EXPECT_TRUE(fetcher().fetchDevices().empty());
  // Five pauses for five attempts: the last failure is followed by a pause too.
  EXPECT_EQ(clock_->Pauses(), std::vector<std::chrono::milliseconds>(5, 1s));
  auto lines = logged();
  // Two lines for each attempt: the even index announces it and the odd one gives its error. No
  // device count is logged when all attempts fail.
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[2 * i], "DBG Fetch Device times: " + std::to_string(i));
    EXPECT_EQ(lines[2 * i + 1].rfind("ERR Request helper tool error: ", 0), 0u) << lines[2 * i + 1];
    // Leaves out the first letter so that "Connect" and "connect" both match.
    EXPECT_NE(lines[2 * i + 1].find("onnect"), std::string::npos) << lines[2 * i + 1];
  }
}

TEST_F(FetcherTest, UnknownDeviceIsSkippedAndTheKnownOneReturned) {
  FakeService service;
  service.answer({std::string("[") + kUnknown + "," + kKeyboard + "]"});
  setPort(service.port());
  auto devices = fetcher().fetchDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].serialNumber, "KB0000000001");
  EXPECT_EQ(devices[0].type, DeviceType::keyboard);
  // A skipped record does not make the attempt a failure, so nothing is asked again.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"DBG Fetch Device times: 0",
                                                R"(INF Skipped listed device: record 0: unknown device_type "unknown")",
                                                "DBG Fetched Device Count: 1"}));
}

TEST_F(FetcherTest, MissingDongleSerialFailsTheAttemptAndTheNextAttemptIsMade) {
  FakeService service;
  // The first reply holds a good keyboard next to the faulty record, yet nothing of it is kept;
  // the one device returned comes from the second reply.
  service.answer({std::string("[") + kKeyboard + "," + kNoDongle + "]", std::string("[") + kKeyboard + "]"});
  setPort(service.port());
  auto devices = fetcher().fetchDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(clock_->Pauses().size(), 1u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"DBG Fetch Device times: 0",
                                                R"(ERR Request helper tool error: record 1: key "dongle_sn" missing)",
                                                "DBG Fetch Device times: 1", "DBG Fetched Device Count: 1"}));
}

TEST_F(FetcherTest, ErrorStatusBodyFailsAsADecode) {
  FakeService service;
  service.answer({R"({"error":"forbidden"})"}, {403});
  setPort(service.port());
  EXPECT_TRUE(fetcher().fetchDevices().empty());
  // A 403 is retried like any other failure, and the single scripted reply is repeated for all
  // five requests.
  EXPECT_EQ(service.requests().size(), 5u);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 10u);
  // The system's HTTP client gives the body of a reply that is not 200 as the error.
  EXPECT_EQ(lines[1], R"(ERR Request helper tool error: {"error":"forbidden"})");
}

TEST_F(FetcherTest, PortIsReadAgainForEveryAttempt) {
  RawSocket closed(/*listening=*/false);
  FakeService service;
  service.answer({std::string("[") + kKeyboard + "]"});
  setPort(closed.port());
  // The hook runs in the pause after the first failed attempt and changes the file between the two
  // attempts. The service therefore sees one request, the second attempt; a port read only once
  // would have led to the closed socket five times.
  clock_->OnSleep([&] { setPort(service.port()); });
  auto devices = fetcher().fetchDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(clock_->Pauses().size(), 1u);
}

// The shared port rule for JSON values; text is not the service's port ("1451" stored as text
// gives 1450).
TEST_F(FetcherTest, PortOutsideTheRangeOrNotAWholeNumberIs1450) {
  std::vector<std::pair<nlohmann::json, int>> cases;
  // Port 0 in the table marks a value that is not accepted, for which the default 1450 is
  // expected.
  for (const auto& c : qyx::testing::kPortValueCases) cases.emplace_back(nlohmann::json::parse(c.text), c.port ? c.port : 1450);
  for (const auto& c : qyx::testing::kPortTextCases) cases.emplace_back(std::string(c.text), 1450);
  for (const auto& [port, expected] : cases) {
    setPort(port);
    EXPECT_EQ(DeviceServicePort(), expected) << port.dump();
  }
  // Without a file the lookup fails, which leads to the same default.
  std::filesystem::remove(dir_.path() + "/VESK/config.json");
  EXPECT_EQ(DeviceServicePort(), 1450);
}

TEST_F(FetcherTest, AHungServiceCostsOnlyTheRequestTimeOut) {
  RawSocket silent(/*listening=*/true);  // accepts connections, never answers
  setPort(silent.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(fetcher(200ms).fetchDevices().empty());
  // Five attempts of 200 ms make about one second, as the pauses are on the fake clock. With the
  // default time-out of 5 s the same fetch would take about 25 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 10u);
  // Matches "Timed out" and "timed out" alike.
  EXPECT_NE(lines[1].find("imed out"), std::string::npos) << lines[1];
}

TEST_F(FetcherTest, HugeReplyFails) {
  FakeService service;
  // This would parse as an empty list, so the size limit is the only reason to refuse it.
  service.answer({"[" + std::string(kMaxDeviceListSize + 10, ' ') + "]"});
  setPort(service.port());
  EXPECT_TRUE(fetcher().fetchDevices().empty());
  EXPECT_EQ(logged()[1], "ERR Request helper tool error: device list too large");
}

// Five requests, each failed one followed by a one-second pause before the next (the pause
// itself is the boot clock's, tested below).
TEST_F(FetcherTest, AsyncFetchPausesOneSecondAfterEachFailedRequest) {
  FakeService service;
  service.answer({"not json"});
  setPort(service.port());
  std::vector<std::size_t> requestsBeforePause;
  // Notes how many requests had arrived at each pause; 1, 2, 3, 4, 5 proves that the pauses lie
  // between the requests and do not come in one batch. The hook runs on the fetching thread, so
  // the vector is read only after the future has delivered.
  clock_->OnSleep([&] { requestsBeforePause.push_back(service.requests().size()); });
  // The fetcher is a temporary that is gone after this statement, so the running fetch must not
  // depend on it.
  auto future = fetcher().fetchDevicesAsync();
  ASSERT_EQ(future.wait_for(test::kWait), std::future_status::ready);
  EXPECT_TRUE(future.get().empty());
  EXPECT_EQ(service.requests().size(), 5u);
  EXPECT_EQ(clock_->Pauses(), std::vector<std::chrono::milliseconds>(5, 1s));
  EXPECT_EQ(requestsBeforePause, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

TEST(BootClockTest, WaitsTheDurationAndStopsAtOnceOnRequest) {
  qyx::utils::Clock& boot = qyx::utils::BootClock();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(boot.SleepFor(150ms, {}));
  // Only a lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // False reports that the stop ended the wait. The request comes after about 50 ms, so the 5 s
  // limit leaves ample slack and is still far below the full 30 s.
  EXPECT_FALSE(boot.SleepFor(30s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A thread that is still joinable when destroyed ends the program, and this one also uses the
  // local stop source.
  stopper.join();
}

}  // namespace
}  // namespace vesk::shared
