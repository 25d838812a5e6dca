// POST /device/send against a simulated keyboard that answers at once, one client and eight
// concurrent clients, beside the same exchange made in-process straight through the transport.
// Each run reports p50/p99 latency (microseconds) and commands per second.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "qyx-service/api/api.h"
#include "devsim/world.h"
#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/records.h"
#include "qyx-service/service/registry.h"
#include "qyx-service/service/usb.h"

namespace {

constexpr const char* kSerial = "KB0000000001";

// One simulated keyboard registered with a registry, and the HTTP API serving that registry.
class Fixture {
 public:
  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk_bench_XXXXXX").string();
    dir_ = mkdtemp(templ.data());
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    (void)qyx::config::InitConfig();
    // Debug lines (with hex dumps of every report) would measure the terminal, not the service.
    qyx::log::SetGlobalLevel(qyx::log::Level::Info);
    qyx::hidapi::UseApi(devsim::World::Api());
    devsim::World::Instance().Plug(devsim::UsbKeyboard(6787, kSerial));
    transport_ = std::make_shared<qyx::service::USBHIDDevice>();
    if (!transport_->Open(6787, kSerial).ok()) std::abort();
    {
      auto lock = registry_.Lock();
      registry_.Put(lock, qyx::service::DeviceKey(kSerial, 6787), transport_);
      device_ = registry_.GetDevice(lock, "6787", kSerial);
    }
    api_ = std::make_unique<qyx::api::Api>(registry_);
    std::random_device rd;
    const int base = 20000 + static_cast<int>(rd() % 30000);
    server_ = std::thread([this, base] { api_->Run(base); });
    if (!api_->WaitServing(std::chrono::seconds(5))) std::abort();
  }
  ~Fixture() {
    api_->Shutdown();
    server_.join();
    transport_->Close();
    std::filesystem::remove_all(dir_);
  }

  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  int port() const { return api_->port(); }
  qyx::service::DeviceInterface& device() { return *device_; }

 private:
  std::string dir_;
  qyx::service::Registry registry_;
  std::shared_ptr<qyx::service::USBHIDDevice> transport_;
  std::shared_ptr<qyx::service::DeviceInterface> device_;
  std::unique_ptr<qyx::api::Api> api_;
  std::thread server_;
};

qyx::service::Bytes Command() {
  qyx::service::Bytes c(64, 0);
  c[0] = 0x51;
  c[1] = 0x20;
  return c;
}

std::mutex g_p50_mutex;  // guards g_p50
std::map<std::string, double> g_p50;  // first client's p50 (microseconds) by path and client count

// Each client's p50 and p99 (microseconds); with several clients the counters are their mean.
template <typename Fn>
void Measure(benchmark::State& state, const char* path, Fn&& one) {
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    one();
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (mine.empty()) return;
  std::sort(mine.begin(), mine.end());
  auto at = [&](double q) { return mine[std::min(mine.size() - 1, static_cast<size_t>(q * mine.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_p50_mutex);
    g_p50[std::string(path) + "/" + std::to_string(state.threads())] = at(0.50);
  }
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

std::mutex g_command_lock;  // stands in for the registry's command lock in the direct exchange

void BM_DirectExchange(benchmark::State& state) {
  auto& device = Fixture::Get().device();
  const auto command = Command();
  Measure(state, "direct", [&] {
    std::lock_guard lock(g_command_lock);
    auto reply = device.WriteAndRead(command, 64);
    if (!reply.ok()) state.SkipWithError("exchange failed");
  });
}

void BM_HttpSend(benchmark::State& state) {
  httplib::Client client("127.0.0.1", Fixture::Get().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string body = R"({"product_id":"6787","serial_number":")" + std::string(kSerial) + R"(","command":")" +
                           qyx::records::EncodeBase64(Command()) + R"("})";
  Measure(state, "http", [&] {
    auto res = client.Post("/device/send", body, "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  });
}

// CPU time the whole process (HTTP server, device reader) uses over two idle seconds.
void ReportIdleCpu() {
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fprintf(stderr, "idle: %.1f ms CPU in 2 s with the server and one device open\n", cpu() - before);
}

}  // namespace

BENCHMARK(BM_DirectExchange)->UseRealTime()->Threads(1)->Threads(8);
// The same request from a lean client: one kept-alive socket, the request's bytes made once, the
// answer read by its Content-Length. What it adds over the direct exchange is the service's share
// (httplib's client alone costs several tens of microseconds a request).
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_HttpSendLeanClient(benchmark::State& state) {
  const int port = Fixture::Get().port();
  const std::string body = R"({"product_id":"6787","serial_number":")" + std::string(kSerial) + R"(","command":")" +
                           qyx::records::EncodeBase64(Command()) + R"("})";
  const std::string request = "POST /device/send HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = -1;
  std::string in;
  char buf[4096];
  Measure(state, "lean", [&] {
    if (fd < 0) fd = ConnectLoopback(port);  // the server ends a connection after a few requests
    bool ok = fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    in.clear();
    size_t want = std::string::npos;
    while (ok && (want == std::string::npos || in.size() < want)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      ok = n > 0;
      if (!ok) break;
      in.append(buf, static_cast<size_t>(n));
      const auto head = in.find("\r\n\r\n");
      const auto length = in.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos && length < head) {
        want = head + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
      }
    }
    if (!ok || in.compare(0, 12, "HTTP/1.1 200") != 0) state.SkipWithError("request failed");
    if (!ok || in.find("Connection: close") != std::string::npos) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  });
  if (fd >= 0) close(fd);
}

// The floor under any request over loopback TCP on this machine: a bare echo of the same sizes
// (a request of the lean client's length, an answer of a /device/send reply's length) between
// this thread and one serving thread with blocking calls, no HTTP and no service. It pays what
// every request pays: two sends, two receives and two thread wake-ups.
void BM_LoopbackFloor(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    state.SkipWithError("no loopback socket");
    return;
  }
  constexpr size_t kRequest = 260, kAnswer = 330;
  std::thread server([listener] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in(kRequest, '\0');
    const std::string out(kAnswer, 'a');
    for (;;) {
      size_t got = 0;
      while (got < kRequest) {
        const ssize_t n = recv(fd, in.data() + got, kRequest - got, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    close(fd);
  });
  const int fd = ConnectLoopback(ntohs(addr.sin_port));
  const std::string request(kRequest, 'r');
  std::string in(kAnswer, '\0');
  Measure(state, "floor", [&] {
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    size_t got = 0;
    while (ok && got < kAnswer) {
      const ssize_t n = recv(fd, in.data() + got, kAnswer - got, 0);
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
    if (!ok) state.SkipWithError("echo failed");
  });
  close(fd);
  server.join();
  close(listener);
}

BENCHMARK(BM_HttpSend)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_HttpSendLeanClient)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_LoopbackFloor)->UseRealTime()->Threads(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture::Get();
  benchmark::RunSpecifiedBenchmarks();
  // What the HTTP API adds to the exchange, from the figures of this one run.
  for (const char* client : {"http", "lean"}) {
    for (const char* clients : {"1", "8"}) {
      std::lock_guard lock(g_p50_mutex);
      const auto direct = g_p50.find(std::string("direct/") + clients);
      const auto http = g_p50.find(std::string(client) + "/" + clients);
      if (direct == g_p50.end() || http == g_p50.end()) continue;
      std::fprintf(stderr, "%s client(s), %s client: direct p50 %.1f us, POST /device/send p50 %.1f us, adds %.1f us\n",
                   clients, client == std::string("http") ? "httplib" : "lean", direct->second, http->second,
                   http->second - direct->second);
    }
  }
  {
    std::lock_guard lock(g_p50_mutex);
    const auto floor = g_p50.find("floor/1");
    const auto lean = g_p50.find("lean/1");
    const auto direct = g_p50.find("direct/1");
    if (floor != g_p50.end() && lean != g_p50.end() && direct != g_p50.end()) {
      std::fprintf(stderr, "1 client: bare loopback echo p50 %.1f us; the service's own share over it and the direct exchange %.1f us\n",
                   floor->second, lean->second - floor->second - direct->second);
    }
  }
  ReportIdleCpu();
  benchmark::Shutdown();
  return 0;
}
