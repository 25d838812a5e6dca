#pragma once
// A stand-in for the device service's HTTP API on 127.0.0.1: records every request and answers
// /device/send from a script keyed by the command's first bytes (its opcode).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/hex.h"

namespace vesk::testing {

using Bytes = qyx::testing::Bytes;
using qyx::testing::FromHex;
using qyx::testing::Hex;

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded
  std::string body;
  std::string content_type;  // the Content-Type header, empty when absent
};

class FakeDeviceService {
 public:
  // Listens on an ephemeral port; the constructor returns once requests are served.
  FakeDeviceService();
  ~FakeDeviceService();
  FakeDeviceService(const FakeDeviceService&) = delete;
  FakeDeviceService& operator=(const FakeDeviceService&) = delete;

  int port() const { return port_; }

  // /device/send whose (first) command starts with `opcode`: answer {"resp": reply}. The
  // longest matching opcode wins. Unscripted commands get a 64-byte echo of their first two bytes.
  void ScriptReply(const Bytes& opcode, const Bytes& reply);
  // ... or answer with this status and body (the real service answers 500 when a device fails).
  void ScriptStatus(const Bytes& opcode, int status, std::string body);
  // Any other route, by method and exact raw path. Unscripted routes answer 200 "{}";
  // GET /device/list answers "[]".
  void SetRoute(const std::string& method, const std::string& path, int status, std::string body);

  // Holds every /device/send answer this long, so overlapping exchanges would show.
  void SetSendDelay(std::chrono::milliseconds delay);
  // The most /device/send requests that were in progress at one time.
  int MaxConcurrentSends() const { return max_in_flight_.load(); }

  std::vector<RecordedRequest> Requests() const;
  // Waits until the recorded requests satisfy done, or the limit passes; whether they did.
  bool WaitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                       std::chrono::milliseconds limit) const;
  // The reports carried by /device/send requests, in order ("command" and each of "commands").
  std::vector<Bytes> SentReports() const;
  void Clear();

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply Answer(const std::string& method, const std::string& path, const std::string& body,
               const std::string& content_type);

  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;

  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int64_t> send_delay_ms_{0};

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<Bytes, Reply>> scripted_sends_;
  std::map<std::pair<std::string, std::string>, Reply> routes_;
};

// A 64-byte report starting with these hex bytes.
Bytes Report(std::string_view hex_head);
// Each report as a hex text.
std::vector<std::string> HexAll(const std::vector<Bytes>& reports);
// Report(head) of each head, as a hex text.
std::vector<std::string> ReportsHex(const std::vector<std::string>& heads);
// The requests the fake took other than /device/send, as "METHOD path body".
std::vector<std::string> OtherRequests(const FakeDeviceService& fake);

// Sets one key of the config.json at config_path, keeping its other keys (atomic replace).
void WriteConfigKey(const std::string& config_path, const std::string& key, int64_t value);
inline void WritePortToConfig(const std::string& config_path, int port) {
  WriteConfigKey(config_path, "port", port);
}

}  // namespace vesk::testing
