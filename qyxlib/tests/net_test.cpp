/*
 * Drives DoGet and DoPost over real loopback sockets, and LoopbackBaseUrl on its own, checking
 * request targets, headers, bodies and error texts. Most tests hand routes to Serve, call the
 * client and compare what a handler captured; handlers run on server threads, so captures sit
 * behind a mutex and are declared before the server, which is then destroyed first. RawServer
 * keeps the request head as bytes for the header test, and ConnectionCounter tells connections
 * apart by client port to show when the client reuses one.
 */
#include "qyx/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <vector>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"
#include "tests/support/wait_for.h"

namespace qyx::net {
namespace {

// A loopback server with the routes `routes` sets. The client keeps its connection open, and
// httplib's stop waits for an idle kept connection until its keep-alive time-out ends it.
qyx::testing::LoopbackHttp Serve(const std::function<void(httplib::Server&)>& routes) {
  // The lambda refers to `routes`, which is a temporary when the caller passes a lambda, so it has
  // to run before Serve returns and must not be kept.
  return qyx::testing::LoopbackHttp([&](httplib::Server& server) {
    server.set_keep_alive_timeout(1);
    routes(server);
  });
}

// Accepts one connection, records the raw request head and answers 200 "ok".
class RawServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. Listening starts before
  // the thread does, so a client may connect as soon as the constructor returns and waits in the
  // backlog until accepted.
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a Serve still blocked in accept4, which would otherwise hang the join if no
  // client ever came. Closing waits for the join, so the descriptor's number can't be reused while
  // the thread works with it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Serve stores the head before it writes the reply, so once a client call has succeeded the head
  // is here.
  std::string Request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A client that never ends its head must not hold the destructor's join for ever.
    const timeval limit{qyx::testing::kDefaultWait.count() / 1000, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    // The closing blank line may be split over two reads, so the search covers everything gathered
    // and not just the latest piece.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The + 2 keeps the line end of the last header, so a search for a whole line including both
      // its line ends also finds that one.
      request_ = got.substr(0, got.find("\r\n\r\n") + 2);
    }
    // Content-Length matches the two bytes of "ok", and Connection: close tells the client not to
    // keep a connection that ends after this reply. The write leaves out the literal's terminating
    // zero byte.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(c, reply, sizeof reply - 1);
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

// Parameters in the path and those in the map are merged into one query, sorted by key and written
// anew as form data.
TEST(DoGet, RequestsPathWithFormEncodedSortedQuery) {
  std::mutex m;
  std::string target;
  auto srv = Serve([&](httplib::Server& s) {  s.Get("/device/list", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      target = req.target;
      res.set_content("[]", "application/json");
    });
  });
  // In the third case the map's "a" comes first, then "b" with the path's 2 and 1 in their given
  // order and the map's 3, then "z". In the fourth, "%41+%2B" decodes to "A +" and is written back
  // as "A+%2B", while the pairs with the broken escape and the semicolon are dropped.
  struct Case {
    std::string path;
    StringMap query;
    std::string expected_target;
  } cases[] = {
      {"/device/list", {}, "/device/list"},
      {"/device/list", {{"msg", "a b"}}, "/device/list?msg=a+b"},
      {"/device/list?z=1&b=2&b=1", {{"b", "3"}, {"a", "&=?/<é>"}},
       "/device/list?a=%26%3D%3F%2F%3C%C3%A9%3E&b=2&b=1&b=3&z=1"},
      {"/device/list?x=%41+%2B&bad=%zz&semi=1;2", {}, "/device/list?x=A+%2B"},
      {"/device/list", {{"k", "~-._"}, {"", "empty key"}}, "/device/list?=empty+key&k=~-._"},
  };
  for (const auto& c : cases) {
    auto body = DoGet(srv.Base(), c.path, {}, c.query);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), "[]");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(target, c.expected_target) << c.path;
  }
}

// A 404 turns the reply body into the error text unchanged. A 204 fails too, although it is in the
// success range, so callers must look at ok().
TEST(DoGet, NonOkStatusGivesTheBodyAsError) {
  auto srv = Serve([&](httplib::Server& s) {    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"device not found"})", "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
  });
  auto missing = DoGet(srv.Base(), "/missing", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), R"({"error":"device not found"})");
  auto empty = DoGet(srv.Base(), "/empty", {}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "");
  auto big = DoGet(srv.Base(), "/big", {}, {});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value().size(), 1u << 20);
}

// The limit itself is still allowed: a body of kMaxReplyBytes comes back whole, and one byte more
// is an error, not a shortened body.
TEST(DoGet, RepliesPastTheLimitAreErrors) {
  auto srv = Serve([&](httplib::Server& s) {    for (size_t size : {qyx::net::kMaxReplyBytes, qyx::net::kMaxReplyBytes + 1}) {
      // `size` is captured by value because the loop variable is gone by the time a request
      // arrives.
      s.Get("/" + std::to_string(size), [size](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(size, 'x'), "text/plain");
      });
    }
  });
  auto at_limit = DoGet(srv.Base(), "/" + std::to_string(qyx::net::kMaxReplyBytes), {}, {});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit.value().size(), qyx::net::kMaxReplyBytes);
  auto past = DoGet(srv.Base(), "/" + std::to_string(qyx::net::kMaxReplyBytes + 1), {}, {});
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().find("reply larger than 16777216 bytes"), std::string::npos) << past.error();
}

// Names get a capital at the start of each dash-separated part: "x-custom-HEADER" becomes
// "X-Custom-Header". This needs RawServer, as httplib looks headers up without regard to case and
// wouldn't show the difference.
TEST(DoGet, SendsHeadersUnderCanonicalNames) {
  RawServer raw;
  auto body = DoGet(raw.Base(), "/h", {{"x-custom-HEADER", "v1"}, {"accept", "text/plain"}, {"x-empty", ""}}, {});
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value(), "ok");
  std::string req = raw.Request();
  EXPECT_EQ(req.rfind("GET /h HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nX-Custom-Header: v1\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nAccept: text/plain\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nX-Empty:"), std::string::npos) << req;
  EXPECT_EQ(req.find("accept: */*"), std::string::npos) << req;
}

TEST(DoGet, FailuresAreErrors) {
  // A bound socket that never listens refuses connections, and keeps its port ours.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = DoGet(refused, "/x", {}, {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  ::close(fd);

  struct Case {
    std::string base;
    std::string path;
    StringMap headers;
  } cases[] = {
      {"http://127.0.0.1:99999", "/x", {}},             // bad port
      {"not a url", "", {}},                             // unparsable
      {"ftp://127.0.0.1:21", "/x", {}},                  // only plain HTTP
      {"http://127.0.0.1:1", "/x", {{"X-A", "v\r\nInjected: 1"}}},  // header injection
      {"http://127.0.0.1:1", "/x", {{"Bad Name", "v"}}},
  };
  for (const auto& c : cases) {
    auto res = DoGet(c.base, c.path, c.headers, {});
    EXPECT_FALSE(res.ok()) << c.base;
    EXPECT_FALSE(res.error().empty()) << c.base;
  }
}

// Only the local servers are reached: any other host is refused before a connection is tried.
TEST(DoGet, RefusesHostsOtherThanTheLoopback) {
  for (const char* base : {"http://example.invalid", "http://10.0.0.1:1450", "http://[::1]:1450",
                           "http://127.0.0.1.example.invalid:1450", "http://user@192.168.1.1:1450",
                           "http://127.0.0.2:1450"}) {
    auto res = DoGet(base, "/device/list", {}, {});
    ASSERT_FALSE(res.ok()) << base;
    EXPECT_EQ(res.error(), "Get \"" + std::string(base) + "/device/list\": host is not 127.0.0.1 or localhost");
  }
  auto post = DoPost("http://10.0.0.1:1450", "/device/send", {}, {}, "{}");
  ASSERT_FALSE(post.ok());
  EXPECT_EQ(post.error(), "Post \"http://10.0.0.1:1450/device/send\": host is not 127.0.0.1 or localhost");
}

TEST(DoGet, LocalhostReachesTheLoopbackServer) {
  auto srv = Serve([&](httplib::Server& s) {    s.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  });
  // The host name is matched without regard to case.
  for (const char* host : {"localhost", "LocalHost"}) {
    auto body = DoGet("http://" + std::string(host) + ":" + std::to_string(srv.port()), "/ping", {}, {});
    ASSERT_TRUE(body.ok()) << host << ": " << body.error();
    EXPECT_EQ(body.value(), "pong");
  }
}

// The JSON type is only a default: a Content-Type given by the caller, even in another letter case
// such as "content-TYPE", takes its place.
TEST(DoPost, SendsBodyWithJsonContentTypeUnlessGiven) {
  std::mutex m;
  std::string body, content_type, target;
  auto srv = Serve([&](httplib::Server& s) {    s.Post("/device/send", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      body = req.body;
      content_type = req.get_header_value("Content-Type");
      target = req.target;
      res.set_content(R"({"resp":"EgM="})", "application/json");
    });
    s.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":"bad request"})", "application/json");
    });
  });
  std::string large(3 << 20, 'a');  // big enough that a client might wait for 100-continue
  struct Case {
    StringMap headers;
    StringMap query;
    std::string body;
    const char* content_type;
    const char* target;
  } cases[] = {
      {{}, {}, R"({"product_id":"6787"})", "application/json", "/device/send"},
      {{{"content-TYPE", "text/plain"}}, {{"q", "1 2"}}, "x", "text/plain", "/device/send?q=1+2"},
      {{}, {}, "", "application/json", "/device/send"},
      {{}, {}, large, "application/json", "/device/send"},
  };
  for (const auto& c : cases) {
    auto reply = DoPost(srv.Base(), "/device/send", c.headers, c.query, c.body);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), R"({"resp":"EgM="})");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(content_type, c.content_type);
    EXPECT_EQ(target, c.target);
  }
  auto fail = DoPost(srv.Base(), "/fail", {}, {}, "{}");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error(), R"({"error":"bad request"})");
}

// A server that answers /who with nothing and remembers the client port of every request: one
// client port is one connection.
class ConnectionCounter {
 public:
  std::string Base() const { return srv_.Base(); }
  // Copying into a set drops repeats, so its size is the number of distinct connections, however
  // many requests each carried.
  std::set<int> Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {ports_.begin(), ports_.end()};
  }
  int Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.empty() ? 0 : ports_.back();
  }

 private:
  void Record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  }

  std::mutex mutex_;
  std::vector<int> ports_;
  // Last: it serves while the members above exist.
  qyx::testing::LoopbackHttp srv_ = Serve([this](httplib::Server& s) {
    // httplib closes a kept connection after this many requests. The first server gets at most 40
    // + 1 + 5 + 80 = 126 in the test below, so no reconnect there comes from this count.
    s.set_keep_alive_max_count(1000);
    auto record = [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); };
    s.Get("/who", record);
    s.Post("/who", record);
  });
};

TEST(KeptConnection, RequestsKeepOneConnectionAndReconnectWhenThePortChanges) {
  ConnectionCounter first, second;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(DoGet(first.Base(), "/who", {}, {}).ok());
    ASSERT_TRUE(DoPost(first.Base(), "/who", {}, {{"n", std::to_string(i)}}, "{}").ok());
  }
  EXPECT_EQ(first.Connections().size(), 1u) << "one connection for 40 requests";
  const int kept = first.Last();

  // The port in config.json changed: the next requests go to the other server over one connection.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(DoGet(second.Base(), "/who", {}, {}).ok());
  EXPECT_EQ(second.Connections().size(), 1u);
  // And back: the first server's old connection was given up, a new one is made.
  ASSERT_TRUE(DoGet(first.Base(), "/who", {}, {}).ok());
  EXPECT_EQ(first.Connections().size(), 2u);
  EXPECT_NE(first.Last(), kept);

  // A thread that comes later borrows the same kept connection: nothing is kept per thread (a
  // thread-local client would pin an unloaded SDK library in memory).
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(DoGet(first.Base(), "/who", {}, {}).ok());
  });
  other.join();
  EXPECT_EQ(first.Connections().size(), 2u);

  // Requests made at once each borrow a client: no more connections than requests in flight.
  std::vector<std::thread> crowd;
  for (int t = 0; t < 4; ++t) {
    crowd.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(DoGet(first.Base(), "/who", {}, {}).ok());
    });
  }
  for (auto& t : crowd) t.join();
  // Two connections were counted so far, one of them still kept. Four threads need at most four at
  // once, so up to three new ones may be added; fewer is fine when requests don't overlap.
  EXPECT_LE(first.Connections().size(), 2u + 3u);
}

// Leaving the inner block ends the server while the client may still keep its connection. The next
// request must fail, and the one after the restart must connect anew.
TEST(KeptConnection, AServerThatWentAwayIsReachedAgainWhenItIsBack) {
  int port = 0;
  {
    auto srv = Serve([&](httplib::Server& s) {      s.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("1", "text/plain"); });
  });
    port = srv.port();
    ASSERT_EQ(DoGet(srv.Base(), "/ping", {}, {}).value(), "1");
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(DoGet(base, "/ping", {}, {}, std::chrono::milliseconds(2000)).ok());
  httplib::Server again;
  again.set_keep_alive_timeout(1);
  again.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("2", "text/plain"); });
  // Something else may have taken the port since, which says nothing about the client, so the test
  // is skipped.
  if (!again.bind_to_port("127.0.0.1", port)) GTEST_SKIP() << "port " << port << " taken meanwhile";
  std::thread serve([&] { again.listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not started yet.
  const bool listening = qyx::testing::WaitFor([&] { return again.is_running(); });
  auto reply = DoGet(base, "/ping", {}, {});
  // Stop and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  again.stop();
  serve.join();
  ASSERT_TRUE(listening) << "the server never listened";
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), "2");
}

TEST(LoopbackBaseUrl, OnlyWholeNumberPortsInRange) {
  using nlohmann::json;
  // 1450.0 passes as it has no fraction, and "01042" loses its leading zero, while signs, spaces
  // and text after the digits are refused. 18446744073709551615 cut to 16 bits would be 65535, a
  // port in range, so the range check has to come before any narrowing.
  struct Case {
    json port;
    const char* expected;  // nullptr: error
  } cases[] = {
      {1450, "http://127.0.0.1:1450"}, {json(1450.0), "http://127.0.0.1:1450"}, {"1042", "http://127.0.0.1:1042"},
      {1, "http://127.0.0.1:1"},       {65535, "http://127.0.0.1:65535"},      {0, nullptr},
      {65536, nullptr},                {-1, nullptr},                           {1450.5, nullptr},
      {"", nullptr},                   {"01042", "http://127.0.0.1:1042"},                      {"1042 ", nullptr},
      {"+1042", nullptr},              {"10.0.0.1:80", nullptr},                {"1042@evil", nullptr},
      {nullptr, nullptr},              {true, nullptr},                         {json::array({1450}), nullptr},
      {json(uint64_t{18446744073709551615u}), nullptr},
  };
  for (const auto& c : cases) {
    auto url = LoopbackBaseUrl(c.port);
    EXPECT_EQ(url.ok(), c.expected != nullptr) << c.port.dump();
    // The second condition keeps a wrongly accepted port from being compared with a null pointer;
    // the check above has already reported it.
    if (url.ok() && c.expected) {
      EXPECT_EQ(url.value(), c.expected);
    }
  }
}

}  // namespace
}  // namespace qyx::net
