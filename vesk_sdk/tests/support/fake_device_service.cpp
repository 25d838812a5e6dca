/*
 * Serves canned HTTP answers on loopback and logs each request, so tests can check what a client
 * sent. GETs and POSTs go through one handler into Answer, which records the request, wakes
 * WaitForRequests and picks a reply from the routes, the scripted sends or a default. One mutex
 * guards the log and both tables, while the send delay and in-flight counters are atomics used
 * outside it. A match does not use up a script, and Clear empties just the log. The free functions
 * build expected reports and edit the JSON config.
 */
#include "fake_device_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"

namespace vesk::testing {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and emits four 6-bit digits; one or two bytes
// left over are padded with '='. The single byte 0x51 gives digits 20 and 16, so "UQ==".
std::string Base64(const Bytes& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Shifts in 6 bits per character and emits a byte whenever 8 or more are waiting. Old bits running
// off the top of v do no harm, as at most 6 are still pending after each step.
Bytes Unbase64(const std::string& in) {
  Bytes out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating 0 of kAlphabet, so a 0 character needs its own test.
    // Characters outside the alphabet are skipped.
    if (!p || !c) continue;
    v = (v << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((v >> bits) & 0xFF));
    }
  }
  return out;
}

std::vector<Bytes> ReportsOf(const std::string& body) {
  std::vector<Bytes> out;
  // With exceptions off, bad JSON yields a discarded value that is not an object, so a malformed
  // body gives no reports.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  if (auto it = j.find("command"); it != j.end() && it->is_string()) {
    out.push_back(Unbase64(it->get<std::string>()));
  }
  if (auto it = j.find("commands"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) out.push_back(Unbase64(c.get<std::string>()));
    }
  }
  return out;
}

}  // namespace

struct FakeDeviceService::Server {
  explicit Server(const std::function<void(httplib::Server&)>& setup) : http(setup) {}
  qyx::testing::LoopbackHttp http;
};

FakeDeviceService::FakeDeviceService() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const bool send = req.path == "/device/send";
    if (send) {
      int now = ++in_flight_;
      int seen = max_in_flight_.load();
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // the stored value is at least now.
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
    }
    // target keeps the query string and percent-encoding, unlike path, so routes match on the raw
    // form.
    Reply r = Answer(req.method, req.target, req.body, req.get_header_value("Content-Type"));
    if (send) {
      // The sleep comes after Answer has released the mutex, so other requests can overlap it. The
      // request is in the log before its reply leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(send_delay_ms_.load()));
      --in_flight_;
    }
    res.status = r.status;
    res.set_content(r.body, "application/json");
  };
  server_ = std::make_unique<Server>([&](httplib::Server& http) {
    http.Get(".*", handler);
    http.Post(".*", handler);
    // No SO_REUSEPORT: two fakes must never share a port.
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  });
  if (!server_->http.listening()) throw std::runtime_error("fake device service: cannot listen");
  port_ = server_->http.port();
}

// The server goes first: its handlers use the members declared after it.
FakeDeviceService::~FakeDeviceService() { server_.reset(); }

void FakeDeviceService::ScriptReply(const Bytes& opcode, const Bytes& reply) {
  nlohmann::json body = {{"resp", Base64(reply)}};
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_sends_.push_back({opcode, Reply{200, body.dump()}});
}

void FakeDeviceService::ScriptStatus(const Bytes& opcode, int status, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_sends_.push_back({opcode, Reply{status, std::move(body)}});
}

void FakeDeviceService::SetRoute(const std::string& method, const std::string& path, int status,
                                 std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  routes_[{method, path}] = Reply{status, std::move(body)};
}

void FakeDeviceService::SetSendDelay(std::chrono::milliseconds delay) {
  send_delay_ms_.store(delay.count());
}

std::vector<RecordedRequest> FakeDeviceService::Requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

bool FakeDeviceService::WaitForRequests(
    const std::function<bool(const std::vector<RecordedRequest>&)>& done,
    std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // done runs with mutex_ held, so it must look only at its argument; calling Requests() from it
  // would deadlock.
  return recorded_.wait_for(lock, limit, [&] { return done(requests_); });
}

std::vector<Bytes> FakeDeviceService::SentReports() const {
  std::vector<Bytes> out;
  for (const auto& r : Requests()) {
    if (r.method != "POST" || r.path != "/device/send") continue;
    for (auto& b : ReportsOf(r.body)) out.push_back(std::move(b));
  }
  return out;
}

void FakeDeviceService::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.clear();
}

FakeDeviceService::Reply FakeDeviceService::Answer(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& body,
                                                   const std::string& content_type) {
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back({method, path, body, content_type});
  recorded_.notify_all();
  // Routes are tried first, so SetRoute on POST /device/send overrides the scripted sends.
  if (auto it = routes_.find({method, path}); it != routes_.end()) return it->second;
  if (method == "GET" && path == "/device/list") return {200, "[]"};
  if (method != "POST" || path != "/device/send") return {200, "{}"};

  auto reports = ReportsOf(body);
  // A send without a readable command leaves first empty, which only an empty opcode matches.
  Bytes first = reports.empty() ? Bytes{} : reports.front();
  const Reply* best = nullptr;
  size_t best_len = 0;
  for (const auto& [opcode, reply] : scripted_sends_) {
    bool matches = opcode.size() <= first.size() &&
                   std::equal(opcode.begin(), opcode.end(), first.begin());
    // >= lets the later of two equally long opcodes win, so a test can replace an earlier script.
    // With 51 and 51 02 scripted, a command starting 51 02 gets the second reply and one starting
    // 51 03 the first.
    if (matches && (!best || opcode.size() >= best_len)) {
      best = &reply;
      best_len = opcode.size();
    }
  }
  if (best) return *best;
  Bytes echo(64, 0);
  for (size_t i = 0; i < 2 && i < first.size(); ++i) echo[i] = first[i];
  return {200, nlohmann::json({{"resp", Base64(echo)}}).dump()};
}

Bytes Report(std::string_view hex_head) {
  Bytes out = FromHex(hex_head);
  // Pads with zeros, and also cuts a longer head down to 64 bytes.
  out.resize(64, 0);
  return out;
}

std::vector<std::string> HexAll(const std::vector<Bytes>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(Hex(r));
  return out;
}

std::vector<std::string> ReportsHex(const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  for (const auto& h : heads) out.push_back(Hex(Report(h)));
  return out;
}

std::vector<std::string> OtherRequests(const FakeDeviceService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) {
    if (r.path != "/device/send") out.push_back(r.method + " " + r.path + " " + r.body);
  }
  return out;
}

void WriteConfigKey(const std::string& config_path, const std::string& key, int64_t value) {
  nlohmann::json j = nlohmann::json::object();
  {
    std::ifstream in(config_path);
    if (in) {
      auto parsed = nlohmann::json::parse(in, nullptr, false);
      // If the file is missing, unparsable or not an object, j stays empty and the result holds
      // just this key.
      if (parsed.is_object()) j = parsed;
    }
  }
  j[key] = value;
  const std::string tmp = config_path + ".tmp-test";
  {
    // The inner block closes the stream, so the data is written out before the rename. The
    // temporary file sits beside the target, which keeps the rename within one directory.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2);
  }
  std::rename(tmp.c_str(), config_path.c_str());
}

}  // namespace vesk::testing
