// The HTTP API against hostile clients on a loopback port: bodies without length, huge, deep,
// compressed or chunked beyond the limit, requests httplib cannot read, slow and idle connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qyx-service/api/api.h"
#include "qyx-service/api/decode.h"
#include "qyx-service/api/head.h"
#include "qyx/config.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A private HOME and XDG_DATA_HOME (<home>/data) so config.json is this test's own.
using qyx::testing::TempHome;

// A plain TCP client that sends exactly the bytes given and reads answers as they come.
class RawClient {
 public:
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };

  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server has stopped taking bytes (closed or reset).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One whole answer (head and Content-Length body, none for an answer to HEAD); nullopt when none
  // came within limit.
  std::optional<Response> Read(std::chrono::milliseconds limit, bool to_head = false) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto end_of_head = buffer_.find("\r\n\r\n");
      if (end_of_head != std::string::npos) {
        Response r;
        r.head = buffer_.substr(0, end_of_head + 2);
        r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
        size_t length = 0;
        const auto at = Lower(r.head).find("\r\ncontent-length: ");
        if (at != std::string::npos && !to_head) length = std::strtoul(r.head.c_str() + at + 18, nullptr, 10);
        if (buffer_.size() >= end_of_head + 4 + length) {
          r.body = buffer_.substr(end_of_head + 4, length);
          buffer_.erase(0, end_of_head + 4 + length);
          return r;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Whether the server ends the connection within limit (anything it still sends is dropped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Fill(deadline)) buffer_.clear();
    return closed_;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads what arrives before the deadline; false on timeout or end of the connection.
  bool Fill(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// The listen backlog of the socket listening on 127.0.0.1:port, from the kernel's socket table.
int ListenBacklog(int port) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << 10;  // TCP_LISTEN
  int backlog = -1;
  if (send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(msg->id.idiag_sport) == port && msg->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
          backlog = static_cast<int>(msg->idiag_wqueue);
        }
      }
    }
  }
  close(fd);
  return backlog;
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// `size` zero bytes, gzip-compressed (about a thousandth of the size).
std::string GzipOfZeros(size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (size_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&z);
  return out;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileApiTest : public ::testing::Test {
 protected:
  void Start(qyx::api::Limits limits = {}) {
    ASSERT_TRUE(qyx::config::InitConfig().ok());
    api_ = std::make_unique<qyx::api::Api>(registry_, qyx::api::Handlers{}, limits);
    std::random_device rd;
    const int base = 20000 + static_cast<int>(rd() % 30000);
    server_ = std::thread([this, base] { api_->Run(base); });
    ASSERT_TRUE(api_->WaitServing(5s));
    port_ = api_->port();
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    if (api_) api_->Shutdown();
    if (server_.joinable()) server_.join();
    api_.reset();
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // A request of the given method, path, extra header lines and body with its Content-Length.
  std::string Request(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& headers = "") const {
    return method + " " + path + " HTTP/1.1\r\n" + Host() + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // One request on a fresh connection; the answer must come within limit.
  RawClient::Response Exchange(const std::string& bytes, std::chrono::milliseconds limit = 2s) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.Send(bytes);
    auto res = client.Read(limit);
    EXPECT_TRUE(res.has_value()) << "no answer within " << limit.count() << " ms";
    return res.value_or(RawClient::Response{});
  }

  // The server still answers a plain request at once.
  void ExpectServing() {
    const auto res = Exchange(Request("GET", "/device/list", ""), 1s);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "[]");
  }

  static void ExpectJsonError(const RawClient::Response& res) {
    EXPECT_NE(res.head.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << res.head;
    const auto j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res.body;
    EXPECT_EQ(j.size(), 1u) << res.body;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) << res.body;
  }

  TempHome home_;
  qyx::service::Registry registry_;
  std::unique_ptr<qyx::api::Api> api_;
  std::thread server_;
  int port_ = 0;
};

TEST_F(HostileApiTest, PostWithoutLengthOrBodyIsAnEmptyBodyAnsweredAtOnce) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // exact, or nullptr for any {"error": …}
  };
  const Case cases[] = {
      {"/device/refresh/6787/NOPE/sn", 404, R"({"error":"device not found"})"},
      {"/device/send", 400, nullptr},
      {"/config", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(port_);
    const auto t0 = Clock::now();
    client.Send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + Host() + "\r\n");
    const auto res = client.Read(1s);
    ASSERT_TRUE(res.has_value());
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(res->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body);
    } else {
      ExpectJsonError(*res);
    }
    // The connection goes on: the next request on it is read as a request.
    client.Send(Request("GET", "/device/list", ""));
    const auto next = client.Read(1s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HostileApiTest, RequestsHttplibCannotReadAreAnsweredWithJsonErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"bad version", "GET /device/list HTTP/9.9\r\n" + Host() + "\r\n", 400},
      {"long URI", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + Host() + "\r\n", 414},
      {"long header", "GET /device/list HTTP/1.1\r\n" + Host() + "X-Long: " + std::string(9000, 'b') + "\r\n\r\n", 400},
      {"length not a number", "POST /config HTTP/1.1\r\n" + Host() + "Content-Length: 12abc\r\n\r\n{}", 400},
      {"length too long", "POST /config HTTP/1.1\r\n" + Host() + "Content-Length: 99999999999999999999\r\n\r\n", 400},
      {"two lengths", "POST /config HTTP/1.1\r\n" + Host() + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Exchange(c.bytes, 1s);
    EXPECT_EQ(res.status, c.status);
    ExpectJsonError(res);
  }
  ExpectServing();
}

// A request with a method token of its own (headers, and a body when it has one) is one request:
// one 404, then the next request on the connection is answered, or the connection ends; never an
// answer to a line of its head.
TEST_F(HostileApiTest, AnUnknownMethodIsOneRequestWithOneAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
    bool keeps;  // the connection goes on (else it ends after the 404)
  };
  const Case cases[] = {
      {"unknown method", "FOO /device/list HTTP/1.1\r\n" + Host() + "\r\n", true},
      {"lower-case GET", "get /device/list HTTP/1.1\r\n" + Host() + "X-A: 1\r\nX-B: 2\r\n\r\n", true},
      {"unknown method with a body", "PROPFIND /config HTTP/1.1\r\n" + Host() + "Content-Length: 5\r\n\r\nhello", true},
      {"HEAD with a body", "HEAD /device/list HTTP/1.1\r\n" + Host() + "Content-Length: 5\r\n\r\nhello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes + Request("GET", "/device/list", "")));
    const bool head = c.bytes.rfind("HEAD ", 0) == 0;
    const auto first = client.Read(1s, head);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 404);
    if (!head) {
      EXPECT_EQ(first->body, "404 page not found");
    }
    const auto second = client.Read(1s);
    if (c.keeps) {
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(second->body, "[]");
    } else {
      EXPECT_FALSE(second.has_value()) << second->status << " " << second->body;
      EXPECT_TRUE(client.ClosedWithin(1s));
    }
  }
}

TEST_F(HostileApiTest, EveryHostHeaderIsChecked) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", 403},
      {"Host: localhost:" + port + "\r\nHost: localhost:" + port + "\r\n", 403},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n", 403},
      {"", 403},
      {"Host: localhost:" + port + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const auto res = Exchange("GET /device/list HTTP/1.1\r\n" + c.headers + "\r\n", 1s);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":"forbidden"})");
    }
  }
}

TEST_F(HostileApiTest, OversizedBodiesAreRefusedFromTheirHeaders) {
  const size_t limit = qyx::api::Limits{}.max_body;
  for (const char* path : {"/config", "/device/send", "/device/keyevent", "/nope"}) {
    SCOPED_TRACE(path);
    RawClient client(port_);
    const auto t0 = Clock::now();
    // The body is never sent: the answer must not wait for it.
    client.Send(std::string("POST ") + path + " HTTP/1.1\r\n" + Host() + "Content-Length: " + std::to_string(limit + 1) +
                "\r\n\r\n");
    const auto res = client.Read(1s);
    ASSERT_TRUE(res.has_value());
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"request body larger than 4194304 bytes"})");
    // Whatever the client sends next is not taken for a request.
    EXPECT_TRUE(client.ClosedWithin(1s));
  }
  // A client that waits for "100 Continue" gets the refusal instead, and sends nothing.
  for (const std::string& host : {Host(), std::string("Host: evil.example\r\n")}) {
    SCOPED_TRACE(host);
    RawClient client(port_);
    client.Send("POST /config HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: " +
                std::to_string(limit + 1) + "\r\n\r\n");
    const auto res = client.Read(1s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, host == Host() ? 413 : 403);
    ExpectJsonError(*res);
    EXPECT_TRUE(client.ClosedWithin(1s));
  }
  // A body just within the limit is read and decoded as usual.
  const std::string big = R"({"product_id":"6787","serial_number":")" + std::string(limit - 60, 'S') + R"(","buttons":[]})";
  ASSERT_LE(big.size(), limit);
  const auto res = Exchange(Request("POST", "/device/keyevent", big), 5s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
}

TEST_F(HostileApiTest, CompressedBodiesAreNeverExpanded) {
  const std::string bomb = GzipOfZeros(size_t{512} << 20);  // half a GiB in well under a MiB
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  const size_t before = ResidentBytes();
  for (const char* encoding : {"gzip", "deflate", "br", "GZIP", "identity, gzip"}) {
    SCOPED_TRACE(encoding);
    const auto res = Exchange(Request("POST", "/config", bomb, std::string("Content-Encoding: ") + encoding + "\r\n"));
    EXPECT_EQ(res.status, 415);
    EXPECT_EQ(res.body, R"({"error":"compressed request bodies are not accepted"})");
  }
  EXPECT_LT(ResidentBytes(), before + (size_t{64} << 20));
  // "identity" is no compression.
  const auto res = Exchange(Request("POST", "/device/keyevent", R"({"product_id":"1","serial_number":"S"})",
                                    "Content-Encoding: identity\r\n"));
  EXPECT_EQ(res.status, 200);
}

TEST_F(HostileApiTest, ChunkedBodiesStopAtTheLimit) {
  RawClient client(port_);
  client.Send("POST /config HTTP/1.1\r\n" + Host() + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";  // 1 MiB each
  const size_t before = ResidentBytes();
  for (int i = 0; i < 16 && client.Send(chunk); ++i) {
  }
  // Cut off once past the limit: an error answer or the connection closed, never a success.
  const auto res = client.Read(2s);
  if (res.has_value()) {
    EXPECT_GE(res->status, 400);
  }
  EXPECT_TRUE(client.ClosedWithin(2s));
  EXPECT_LT(ResidentBytes(), before + (size_t{64} << 20));
  ExpectServing();
}

TEST_F(HostileApiTest, DeepBodiesAreRefusedOnEveryRoute) {
  const std::string deep = Nested(100000);
  for (const char* path : {"/config", "/device/send", "/device/keyevent", "/device/keyevent/SN", "/event/start",
                           "/event/stop"}) {
    SCOPED_TRACE(path);
    for (const std::string& body : {deep, R"({"a":)" + deep + "}", R"({"product_id":"6787","events":)" + deep + "}"}) {
      const auto res = Exchange(Request("POST", path, body));
      EXPECT_EQ(res.status, 400);
      ExpectJsonError(res);
    }
  }
  ExpectServing();
}

TEST(DecodeConfigObjectTest, NestingIsLimitedBeforeTheValueIsBuilt) {
  // The object itself is the first level.
  EXPECT_TRUE(qyx::api::DecodeConfigObject(R"({"a":)" + Nested(127) + "}").ok());
  const auto deeper = qyx::api::DecodeConfigObject(R"({"a":)" + Nested(128) + "}");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), "JSON nested deeper than 128 levels");
  EXPECT_FALSE(qyx::api::DecodeConfigObject(Nested(1000000)).ok());
  // Truncated bodies are decoder errors too.
  for (const char* truncated : {"", "{", R"({"a":)", R"({"a":[1,2)", R"({"a":"x)", R"({"a":tru)"}) {
    EXPECT_FALSE(qyx::api::DecodeConfigObject(truncated).ok()) << truncated;
  }
}

TEST(HeadScannerTest, FindsTheEndOfAHeadAsHttplibReadsIt) {
  struct Case {
    std::string bytes;
    size_t end;
  };
  const std::string get = "GET /device/list HTTP/1.1\r\nHost: localhost:1450\r\n\r\n";
  const Case cases[] = {
      {get, get.size()},
      {get + "POST /config HTTP/1.1\r\n\r\n", get.size()},
      {"POST /config HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 44},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"\r\n\r\n", 4},
      // Truncated heads are not whole.
      {"", 0},
      {"GET / HTTP/1.1", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
      // httplib ends the headers only at "\r\n": a bare "\n" line is passed over.
      {"GET / HTTP/1.1\nHost: x\n\n", 0},
      {"GET / HTTP/1.1\nHost: x\n\n\r\n", 26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qyx::api::HeadEnd(c.bytes), c.end) << c.bytes;
    // The same end when the bytes come one at a time.
    qyx::api::HeadScanner scanner;
    size_t end = 0;
    for (size_t n = 1; n <= c.bytes.size() && end == 0; ++n) end = scanner.Scan(std::string_view(c.bytes).substr(0, n));
    EXPECT_EQ(end, c.end) << c.bytes;
  }
}

TEST(HeadScannerTest, AHugeHeadThatComesAByteAtATimeIsScannedOnce) {
  // 16 MiB of header lines without an end, then the end: every byte is looked at once (a rescan
  // from the start on each piece would take hours).
  std::string bytes = "GET / HTTP/1.1\r\n";
  while (bytes.size() < (size_t{16} << 20)) bytes += "X-Filler: " + std::string(100, 'f') + "\r\n";
  qyx::api::HeadScanner scanner;
  const auto t0 = Clock::now();
  for (size_t n = 1; n <= bytes.size(); n += 7) ASSERT_EQ(scanner.Scan(std::string_view(bytes).substr(0, n)), 0u);
  bytes += "\r\n";
  EXPECT_EQ(scanner.Scan(bytes), bytes.size());
  EXPECT_LT(Clock::now() - t0, 20s);
}

TEST(HeadScannerTest, ForeignMethodsAreTokensHttplibDoesNotParse) {
  struct Case {
    const char* head;
    const char* method;
  };
  const Case cases[] = {
      {"FOO /device/list HTTP/1.1\r\n\r\n", "FOO"},
      {"get /device/list HTTP/1.1\r\n\r\n", "get"},
      {"M-SEARCH * HTTP/1.1\r\n\r\n", "M-SEARCH"},
      {"GET /device/list HTTP/1.1\r\n\r\n", ""},
      {"DELETE /config HTTP/1.1\r\n\r\n", ""},
      {"F(O /device/list HTTP/1.1\r\n\r\n", ""},
      {" /device/list HTTP/1.1\r\n\r\n", ""},
      {"FOO\r\n\r\n", ""},
      {"FOO", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qyx::api::ForeignMethod(c.head), c.method) << c.head;
}

// Connections that trickle their headers in, or sit idle after a request, each held one of
// httplib's eight workers for as long as they lasted.
TEST_F(HostileApiTest, SlowAndIdleConnectionsDoNotStarveOtherClients) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(Request("GET", "/device/list", "")));
    ASSERT_TRUE(c->Read(2s).has_value()) << i;
    idle.push_back(std::move(c));  // kept alive, silent
  }
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    slow.back()->Send("GET /device/list HTTP/1.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->Send("X");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    const auto res = Exchange(Request("GET", "/device/list", ""), 1s);
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_LT(Clock::now() - t0, 500ms) << i;
  }
  stop = true;
  trickle.join();
}

// Idle connections past the cap: the oldest parked ones are closed to make room, so a new client is
// still answered at once and the service holds no more connections than the cap.
TEST_F(HostileApiTest, ConnectionsPastTheCapCloseTheOldestIdleOnes) {
  TearDown();
  qyx::api::Limits limits;
  limits.max_connections = 16;
  Start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const auto t0 = Clock::now();
  const auto res = Exchange(Request("GET", "/device/list", ""), 1s);
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(Clock::now() - t0, 100ms);
  // The oldest ones were closed to make room; no more than the cap are left open.
  size_t open = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    const bool closed = idle[i]->ClosedWithin(i < 8 ? 1000ms : 50ms);
    if (i < 8) {
      EXPECT_TRUE(closed) << i;
    }
    if (!closed) ++open;
  }
  EXPECT_LE(open, limits.max_connections);
  EXPECT_GE(open, limits.max_connections - 2);
}

TEST(ConnectionCapTest, HalfTheDescriptorLimitAtMostTheLimitsCap) {
  struct Case {
    size_t max_connections;
    uint64_t descriptors;
    size_t cap;
  };
  const Case cases[] = {
      {1024, 1024, 512},   {1024, 4096, 1024}, {1024, 524288, 1024}, {64, 1024, 64},
      {1024, 100, 50},     {1024, 0, 16},      {1024, RLIM_INFINITY, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qyx::api::ConnectionCap(c.max_connections, c.descriptors), c.cap) << c.max_connections << " " << c.descriptors;
  }
}

TEST_F(HostileApiTest, OneConnectionCarriesEveryRequestOfALongLivedClient) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.Send(Request("GET", "/device/list", ""))) << i;
    const auto res = client.Read(2s);
    ASSERT_TRUE(res.has_value()) << i;
    EXPECT_EQ(res->status, 200) << i;
    EXPECT_EQ(res->head.find("Connection: close"), std::string::npos) << i << ": " << res->head;
    EXPECT_NE(res->head.find("Keep-Alive: timeout=5, max=9223372036854775807\r\n"), std::string::npos) << res->head;
  }
}

TEST_F(HostileApiTest, ListenBacklogIsRaised) {
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  EXPECT_EQ(ListenBacklog(port_), std::min(qyx::api::Limits{}.backlog, somaxconn));
}

class ShortLimitsApiTest : public HostileApiTest {
 protected:
  static qyx::api::Limits ShortLimits() {
    qyx::api::Limits limits;
    limits.arrival = 300ms;
    limits.keep_alive = 300ms;
    return limits;
  }
  void SetUp() override { Start(ShortLimits()); }
};

TEST_F(ShortLimitsApiTest, ARequestThatTricklesInIsCutOff) {
  RawClient client(port_);
  const auto t0 = Clock::now();
  client.Send("POST /config HTTP/1.1\r\n" + Host());
  // A header byte every 50 ms: each read is quick, the whole request is not.
  std::optional<RawClient::Response> res;
  for (int i = 0; i < 60 && !res; ++i) {
    if (!client.Send("X")) break;
    res = client.Read(50ms);
  }
  ASSERT_TRUE(res.has_value());
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(res->status, 408);
  EXPECT_EQ(res->body, R"({"error":"request timeout"})");
  ExpectJsonError(*res);
  EXPECT_TRUE(client.ClosedWithin(1s));

  // A body that stops coming is cut off the same way.
  RawClient body(port_);
  body.Send("POST /config HTTP/1.1\r\n" + Host() + "Content-Length: 10\r\n\r\n{\"a\"");
  const auto cut = body.Read(2s);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->status, 400);
  EXPECT_TRUE(body.ClosedWithin(1s));
}

TEST_F(ShortLimitsApiTest, AnIdleConnectionIsClosedAfterTheKeepAliveTime) {
  RawClient client(port_);
  client.Send(Request("GET", "/device/list", ""));
  ASSERT_TRUE(client.Read(1s).has_value());
  const auto t0 = Clock::now();
  EXPECT_TRUE(client.ClosedWithin(3s));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // A connection that is used goes on being served.
  RawClient busy(port_);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(busy.Send(Request("GET", "/device/list", ""))) << i;
    const auto res = busy.Read(1s);
    ASSERT_TRUE(res.has_value()) << i;
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(100ms);
  }
}


// Clients that send their request a byte a second (the arrival limit shortened to 3 s) hold no
// worker: the device routes are answered at once meanwhile, and each slow client gets its 408, or
// its connection closed, at the limit.
class SlowClientsApiTest : public HostileApiTest {
 protected:
  void SetUp() override {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    descriptors_ = limit.rlim_cur;
    qyx::api::Limits limits;
    limits.arrival = 3s;
    Start(limits);
  }
  rlim_t descriptors_ = 0;
};

TEST_F(SlowClientsApiTest, AByteASecondHoldsNoWorker) {
  constexpr size_t kSlow = 500;
  // Both ends of every slow connection are in this process.
  if (descriptors_ < 2 * kSlow + 512) GTEST_SKIP() << "needs " << 2 * kSlow + 512 << " descriptors";
  const std::string head = "GET /device/list HTTP/1.1\r\n" + Host() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<Clock::time_point> first_byte;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send(head.substr(0, 1)));
    first_byte.push_back(Clock::now());
  }
  // A byte a second each (stopped and joined on every way out).
  std::jthread trickle([&](std::stop_token stop) {
    for (size_t sent = 1; sent < head.size() && !stop.stop_requested(); ++sent) {
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      for (auto& c : slow) (void)c->Send(head.substr(sent, 1));
    }
  });
  const std::string send_body = R"({"product_id":"6787","serial_number":"X","command":"UQA="})";
  std::vector<Clock::duration> took;
  const auto window = Clock::now() + 2s;
  for (int i = 0; Clock::now() < window; ++i) {
    const auto t0 = Clock::now();
    const auto res = i % 2 == 0 ? Exchange(Request("GET", "/device/list", ""), 5s)
                                : Exchange(Request("POST", "/device/send", send_body), 5s);
    took.push_back(Clock::now() - t0);
    EXPECT_EQ(res.status, i % 2 == 0 ? 200 : 500) << i;
  }
  ASSERT_GE(took.size(), 20u);
  std::sort(took.begin(), took.end());
  const auto p99 = took[took.size() * 99 / 100];
  EXPECT_LT(p99, 100ms) << "p99 " << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()
                        << " ms of " << took.size() << " requests";
  // Each slow client is answered 408, or its connection closed, at the limit.
  size_t answered = 0;
  for (size_t i = 0; i < kSlow; ++i) {
    const auto limit = first_byte[i] + 3s + 1500ms - Clock::now();
    const auto res = slow[i]->Read(std::chrono::duration_cast<std::chrono::milliseconds>(std::max<Clock::duration>(limit, 1ms)));
    if (res.has_value()) {
      EXPECT_EQ(res->status, 408) << i;
      ++answered;
    }
    EXPECT_TRUE(slow[i]->ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(first_byte[i] + 3s + 1500ms - Clock::now(), 1ms)))) << i;
    EXPECT_GE(Clock::now() - first_byte[i], 2900ms) << i;
  }
  std::printf("slow clients: %zu of %zu answered 408, p99 %lld ms\n", answered, kSlow,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()));
}

}  // namespace
