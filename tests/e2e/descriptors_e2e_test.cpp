// The stand-alone service under a descriptor limit of 1,024 (prlimit), against a client that
// keeps more idle connections open than that: the device routes still answer at once, and a
// keyboard plugged meanwhile is opened and listed. Labelled plain: the bounds are wall-clock ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qyx::testing::WaitFor;

// This process's soft descriptor limit raised to its hard one; the limit it has then.
rlim_t RaiseOwnLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int ConnectNonBlocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Keeps `count` idle connections to the port open, connecting again as the server closes them.
class Flood {
 public:
  Flood(int port, size_t count) : thread_([this, port, count] { Run(port, count); }) {}
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t reconnects() const { return reconnects_.load(); }

 private:
  void Run(int port, size_t count) {
    std::vector<pollfd> fds(count, pollfd{-1, POLLIN, 0});
    while (!stop_) {
      for (auto& p : fds) {
        if (p.fd >= 0) continue;
        p.fd = ConnectNonBlocking(port);
        ++reconnects_;
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        char buf[256];
        const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(p.fd);
          p.fd = -1;
        }
        p.revents = 0;
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) close(p.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> reconnects_{0};
  std::thread thread_;
};

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class DescriptorsE2ETest : public qyx::e2e::E2ETest {
 protected:
  bool Listed(httplib::Client& client, const std::string& serial) {
    auto res = client.Get("/device/list");
    if (!res || res->status != 200) return false;
    for (const auto& d : json::parse(res->body, nullptr, false))
      if (d.is_object() && d.value("sn", "") == serial) return true;
    return false;
  }
};

TEST_F(DescriptorsE2ETest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard descriptor limit here is " << own.rlim_max;
  const std::string hard = std::to_string(std::min<rlim_t>(own.rlim_max, 4096));
  launcher_ = {"prlimit", "--nofile=1024:" + hard, "--"};
  StartDevsim();
  StartService();
  EXPECT_EQ(OpenFilesLimits(service_->pid()), std::make_pair(hard, hard));
}

TEST_F(DescriptorsE2ETest, AFloodOfIdleConnectionsLeavesRoomForADevice) {
  constexpr size_t kFlood = 1100;
  if (RaiseOwnLimit() < kFlood + 256) GTEST_SKIP() << "this test needs " << kFlood + 256 << " descriptors";
  launcher_ = {"prlimit", "--nofile=1024", "--"};
  StartDevsim();
  StartService();
  ASSERT_EQ(OpenFilesLimits(service_->pid()).first, "1024");

  Flood flood(port_, kFlood);
  ASSERT_TRUE(WaitFor([&] { return flood.reconnects() >= kFlood; }, 10s)) << "the flood never got going";
  std::this_thread::sleep_for(1s);  // the flood runs a while before the first request
  // During the flood the answers come at once: 9 in 10 within 100 ms, and none waits for a
  // connection attempt the kernel dropped (tried again after a second) or for a descriptor.
  std::vector<Clock::duration> took;
  for (int i = 0; i < 20; ++i) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    const auto t0 = Clock::now();
    auto res = client.Get("/device/list");
    took.push_back(Clock::now() - t0);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
    if (i == 4) Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}});
    std::this_thread::sleep_for(50ms);
  }
  std::printf("GET /device/list during the flood (ms):");
  for (const auto t : took) std::printf(" %lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
  std::printf("\n");
  std::sort(took.begin(), took.end());
  const auto p90 = took[took.size() * 9 / 10 - 1];
  const auto slowest = took.back();
  EXPECT_LT(p90, 100ms) << "p90 " << std::chrono::duration_cast<std::chrono::milliseconds>(p90).count() << " ms";
  EXPECT_LT(slowest, 1s) << "slowest " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  // The keyboard plugged meanwhile settles (1 s) and opens while the flood goes on.
  std::this_thread::sleep_for(1500ms);
  flood.Stop();
  const auto flood_end = Clock::now();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(1s);
  EXPECT_TRUE(WaitFor([&] { return Listed(client, "KB0000000001"); }, 2s))
      << "the keyboard plugged during the flood is not listed";
  std::printf("listed %lld ms after the flood; slowest list during it %lld ms; %zu connections made\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flood_end).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              flood.reconnects());
}

}  // namespace
