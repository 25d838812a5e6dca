#include "qyx-service/api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qyx-service/api/head.h"
#include "qyx/thread_name.h"

namespace qyx::api {
namespace {

using Clock = std::chrono::steady_clock;

// A worker that has served a request waits this long for the next head before parking the
// connection (no worker waits for it then).
constexpr std::chrono::milliseconds kLinger{2};
// Blocking waits look this often whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};
// Parked connections past their time are closed in batches at most this often.
constexpr std::chrono::milliseconds kSweepStep{50};
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr size_t kReadChunk = 4096;
// A connection is never cut below this many, whatever the descriptor limit.
constexpr size_t kMinConnections = 16;

// What a parked connection whose head did not come whole in time is told before it is closed.
const std::string& TimeoutAnswer() {
  static const std::string answer = [] {
    const std::string body = R"({"error":"request timeout"})";
    return "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}

thread_local RequestState* t_current = nullptr;

class CurrentScope {
 public:
  explicit CurrentScope(RequestState* state) { t_current = state; }
  ~CurrentScope() { t_current = nullptr; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
};

// Waits until sock has `events` or the deadline passes; false also when the server stops.
bool WaitFor(int sock, short events, Clock::time_point deadline, const std::atomic<socket_t>& listener) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline || listener.load() == INVALID_SOCKET) return false;
    const auto slice = std::min<Clock::duration>(deadline - now, kStopCheck);
    pollfd p{sock, events, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = 0;
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

enum class ReadResult { kSome, kNone, kEnded };

// Reads without waiting what the socket holds, at most `max` bytes, onto `into`: kSome when bytes
// came, kNone when none were there, kEnded when the connection has ended.
ReadResult ReadAvailable(int sock, std::string& into, size_t max) {
  char chunk[kReadChunk];
  ReadResult result = ReadResult::kNone;
  while (max > 0) {
    const ssize_t n = ::recv(sock, chunk, std::min(max, sizeof chunk), MSG_DONTWAIT);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
      max -= static_cast<size_t>(n);
      result = ReadResult::kSome;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    // Closed by the peer (or failed): what came before the end is still a request to serve, and
    // the end is seen again on the next read.
    return result == ReadResult::kSome ? result : ReadResult::kEnded;
  }
  return result;
}

// One connection's socket for httplib's request reader. The bytes of the request (its head at
// least) come buffered; a request may take no longer than its deadline and no more bytes than
// its budget, or the read fails and the connection is closed after the answer. An answer's
// pieces (httplib writes its head and its body apart) are collected and sent together: when the
// request is done, before anything is read, and whenever a piece would make them larger than the
// output buffer.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const std::atomic<socket_t>& listener, std::string bytes)
      : sock_(sock), listener_(listener), in_(std::move(bytes)) {}

  void BeginRequest(Clock::time_point deadline, size_t budget) {
    in_.erase(0, pos_);
    pos_ = 0;
    deadline_ = deadline;
    budget_ = budget;
    consumed_ = 0;
  }
  bool failed() const { return failed_; }
  // What has come and httplib has not read.
  std::string_view unread() const { return std::string_view(in_).substr(pos_); }
  std::string TakeUnread() {
    std::string rest = in_.substr(pos_);
    in_.clear();
    pos_ = 0;
    return rest;
  }
  // The first `length` unread bytes become `with` (a method httplib parses for one it does not).
  void ReplaceUnread(size_t length, std::string_view with) { in_.replace(pos_, length, with); }
  // Bytes httplib has read since BeginRequest.
  size_t consumed() const { return consumed_; }

  // Waits until `until` for bytes, then takes what has come (at most `max`); false when none came
  // or the connection ended (failed()).
  bool ReadSome(Clock::time_point until, size_t max) {
    if (failed_) return false;
    if (!WaitFor(sock_, POLLIN, until, listener_)) return false;
    const ReadResult result = ReadAvailable(sock_, in_, max);
    if (result == ReadResult::kEnded) failed_ = true;
    return result == ReadResult::kSome;
  }

  bool is_readable() const override { return pos_ < in_.size() || WaitFor(sock_, POLLIN, deadline_, listener_); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + kWriteTimeout, listener_); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return Fail();
    size = std::min(size, budget_);
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
      // Whatever the peer waits for (a "100 Continue") goes out before we wait for it.
      if (!Flush()) return -1;
      // What has arrived is taken at once; only an empty socket is waited on.
      for (;;) {
        const ReadResult result = ReadAvailable(sock_, in_, kReadChunk);
        if (result == ReadResult::kSome) break;
        if (result == ReadResult::kEnded) {
          failed_ = true;
          return 0;
        }
        if (!WaitFor(sock_, POLLIN, deadline_, listener_)) return Fail();
      }
    }
    const size_t k = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, k);
    pos_ += k;
    budget_ -= k;
    consumed_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > kOutBuffer) {
      if (!Flush()) return -1;
      if (size > kOutBuffer) return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what write collected; false (and the connection failed) when it cannot go out.
  bool Flush() {
    if (out_.empty()) return true;
    const bool sent = SendAll(out_.data(), out_.size());
    out_.clear();
    return sent;
  }

  // A connection's two ends stay the same: each is asked of the kernel once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { Known(peer_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Known(local_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kOutBuffer = 64u << 10;

  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  void Known(Address& address, bool peer, std::string& ip, int& port) const {
    if (!address.known) {
      AddressOf(sock_, peer, address.ip, address.port);
      address.known = true;
    }
    ip = address.ip;
    port = address.port;
  }

  // Every byte out, or false; a socket that takes nothing for the write time-out fails.
  bool SendAll(const char* ptr, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        ptr += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) {
        failed_ = true;
        return false;
      }
    }
    return true;
  }

  const socket_t sock_;
  const std::atomic<socket_t>& listener_;
  Clock::time_point deadline_ = Clock::now();
  size_t budget_ = 0;
  size_t consumed_ = 0;
  bool failed_ = false;
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
  mutable Address peer_;
  mutable Address local_;
};

bool Digits(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

}  // namespace

RequestState* CurrentRequest() { return t_current; }

size_t ConnectionCap(size_t max_connections, uint64_t descriptor_limit) {
  const uint64_t half = std::max<uint64_t>(descriptor_limit / 2, kMinConnections);
  return static_cast<size_t>(std::min<uint64_t>(max_connections, half));
}

// The task queue of one listen: the parked set, where connections wait in one epoll set without a
// worker until the whole head of their next request has come (or their time is up), and the
// workers, started as needed up to the limit, that serve the requests. Every connection is
// counted from its accept to its close; at the cap the oldest parked one makes room for a new one.
class Server::Queue : public httplib::TaskQueue {
 public:
  Queue(Server& server, const Limits& limits)
      : server_(server), limits_(limits), cap_(ConnectionCap(limits.max_connections, DescriptorLimit())) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
      watcher_ = std::thread([this] {
        qyx::NameThisThread("http-idle");
        WatchParked();
      });
    }
  }
  ~Queue() override {
    shutdown();
    Queue* self = this;
    server_.queue_.compare_exchange_strong(self, nullptr);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  // httplib hands each accepted connection over here (through process_and_close_socket), on its
  // accept thread: it is parked at once, no worker takes it before its head has come.
  void enqueue(std::function<void()> fn) override { fn(); }

  // Stops the parked set (its connections closed), then lets the workers finish their jobs.
  void shutdown() override {
    {
      std::lock_guard lock(parked_mutex_);
      parked_stopping_ = true;
    }
    if (watcher_.joinable()) {
      Wake();
      watcher_.join();
    }
    {
      std::lock_guard lock(parked_mutex_);
      while (!parked_.empty()) CloseParkedLocked(parked_.begin(), false);
    }
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& t : workers) t.join();
  }

  // A new connection: counted, and parked until its first head has come.
  void Add(socket_t sock) {
    std::lock_guard lock(parked_mutex_);
    if (open_ >= cap_) {
      if (parked_.empty()) {
        ::close(sock);
        return;
      }
      CloseParkedLocked(parked_.begin(), false);  // the oldest waiter; its client connects again
    }
    ++open_;
    ParkLocked(Connection{sock, 0, {}, Clock::now() + limits_.keep_alive, 0}, HeadScanner());
  }

  // A served connection waits here for the rest of its next head (`bytes` is what has come).
  void Park(Connection conn, const HeadScanner& scanner) {
    std::lock_guard lock(parked_mutex_);
    ParkLocked(std::move(conn), scanner);
  }

  // A connection a worker had ends.
  void Close(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    std::lock_guard lock(parked_mutex_);
    --open_;
  }

 private:
  struct Parked {
    Connection conn;
    HeadScanner scanner;
  };
  using ParkedList = std::list<Parked>;

  void Post(Connection conn) {
    auto job = [this, conn = std::move(conn)]() mutable { server_.Serve(*this, std::move(conn)); };
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_workers_ && workers_.size() < std::max<size_t>(1, limits_.max_workers)) {
      workers_.emplace_back([this] {
        qyx::NameThisThread("http-worker");
        Work();
      });
    }
    cv_.notify_one();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_workers_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_workers_;
      if (jobs_.empty()) return;  // stopping
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void ParkLocked(Connection conn, const HeadScanner& scanner) {
    const socket_t sock = conn.sock;
    if (parked_stopping_ || !watcher_.joinable()) {
      ::close(sock);
      --open_;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = sock;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) != 0) {
      ::close(sock);
      --open_;
      return;
    }
    const auto due = std::max(conn.deadline, Clock::now() + kSweepStep);
    parked_.push_back(Parked{std::move(conn), scanner});
    by_sock_[sock] = std::prev(parked_.end());
    if (due < next_sweep_) {
      next_sweep_ = due;
      Wake();  // the watcher sleeps until the sweep it knew of
    }
  }

  // Takes a parked connection out of the set; closes it (telling it 408 first with `timed_out`).
  void CloseParkedLocked(ParkedList::iterator it, bool timed_out) {
    const socket_t sock = it->conn.sock;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
    if (timed_out) {
      const std::string& answer = TimeoutAnswer();
      (void)!::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    by_sock_.erase(sock);
    parked_.erase(it);
    --open_;
  }

  // Reads what a parked connection sent; true when it goes to a worker (its head is whole, or
  // longer than the limit).
  bool ReadParkedLocked(ParkedList::iterator it) {
    Connection& conn = it->conn;
    const bool had_bytes = !conn.bytes.empty();
    const size_t room = limits_.max_head > conn.bytes.size() ? limits_.max_head - conn.bytes.size() : 0;
    const ReadResult result = ReadAvailable(conn.sock, conn.bytes, room);
    if (result == ReadResult::kEnded) {
      CloseParkedLocked(it, false);
      return false;
    }
    if (!had_bytes && !conn.bytes.empty()) {
      // From its first byte the request has the arrival limit, which may end before the idle time.
      const auto now = Clock::now();
      conn.deadline = now + limits_.arrival;
      next_sweep_ = std::min(next_sweep_, std::max(conn.deadline, now + kSweepStep));
    }
    conn.head = it->scanner.Scan(conn.bytes);
    return conn.head != 0 || conn.bytes.size() >= limits_.max_head;
  }

  // Closes the parked connections whose time is up; returns when the next one is due.
  void SweepLocked(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (auto it = parked_.begin(); it != parked_.end();) {
      const auto current = it++;
      if (current->conn.deadline <= now) {
        CloseParkedLocked(current, !current->conn.bytes.empty());
      } else {
        next = std::min(next, current->conn.deadline);
      }
    }
    next_sweep_ = next == Clock::time_point::max() ? next : std::max(next, now + kSweepStep);
  }

  int WaitMsLocked(Clock::time_point now) const {
    if (next_sweep_ == Clock::time_point::max()) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
  }

  void WatchParked() {
    epoll_event events[64];
    int wait_ms = -1;
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, wait_ms);
      std::vector<Connection> ready;
      {
        std::lock_guard lock(parked_mutex_);
        if (parked_stopping_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          const auto found = by_sock_.find(fd);
          if (found == by_sock_.end()) continue;
          const auto it = found->second;
          if (!ReadParkedLocked(it)) continue;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          ready.push_back(std::move(it->conn));
          by_sock_.erase(found);
          parked_.erase(it);
        }
        const auto now = Clock::now();
        if (now >= next_sweep_) SweepLocked(now);
        wait_ms = WaitMsLocked(now);
      }
      for (auto& conn : ready) Post(std::move(conn));
    }
  }

  Server& server_;
  const Limits limits_;
  const size_t cap_;

  std::mutex mutex_;  // guards jobs_, workers_, idle_workers_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex parked_mutex_;  // guards the fields below and the epoll set's members
  ParkedList parked_;        // oldest first
  std::unordered_map<socket_t, ParkedList::iterator> by_sock_;
  size_t open_ = 0;          // connections accepted and not yet closed
  Clock::time_point next_sweep_ = Clock::time_point::max();
  bool parked_stopping_ = false;
  std::thread watcher_;
};

Server::Server(const Limits& limits) : limits_(limits) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    auto* queue = new Queue(*this, limits_);
    queue_ = queue;
    return queue;
  };
  set_payload_max_length(limits_.max_body);
  // httplib ends a connection after its fifth request by default, so that a client sending
  // commands pays a new connection every fifth one. Idle connections are bounded by time instead.
  set_keep_alive_max_count(static_cast<size_t>(std::numeric_limits<int64_t>::max()));
}

Server::~Server() = default;

bool Server::RaiseBacklog() {
  const socket_t sock = svr_sock_.load();
  return sock != INVALID_SOCKET && ::listen(sock, limits_.backlog) == 0;
}

void Server::CloseBound() {
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

bool Server::process_and_close_socket(socket_t sock) {
  Queue* queue = queue_.load();
  if (queue == nullptr || stopping()) {
    ::close(sock);
  } else {
    queue->Add(sock);
  }
  return true;
}

void Server::Serve(Queue& queue, Connection conn) {
  const socket_t sock = conn.sock;
  ConnectionStream strm(sock, svr_sock_, std::move(conn.bytes));
  size_t served = conn.served;
  Clock::time_point deadline = conn.deadline;
  size_t head = conn.head;
  for (;;) {
    if (stopping()) break;
    RequestState state;
    // httplib answers a method it does not know before reading the headers, which it would then
    // take for requests: it is handed one it knows that has no route (and reads a body as usual).
    if (head != 0) {
      const std::string_view method = ForeignMethod(strm.unread().substr(0, head));
      if (!method.empty()) {
        state.method = std::string(method);
        constexpr std::string_view kStandIn = "DELETE";
        strm.ReplaceUnread(method.size(), kStandIn);
        head = head - method.size() + kStandIn.size();
      }
    }
    // A head that did not end within the limit is read only as far as it came: httplib refuses it.
    strm.BeginRequest(deadline, head != 0 ? head + limits_.max_body : strm.unread().size());
    CurrentScope current(&state);
    const bool last = served + 1 >= keep_alive_max_count_;
    bool closed = false;
    const bool ok = process_request(strm, last, closed, [this, &state](httplib::Request& req) { Admit(req, state); });
    const bool sent = strm.Flush();
    ++served;
    if (!ok || !sent || closed || last || state.close || strm.failed()) break;
    // The next request starts where this one ended: a request answered before its head or body
    // was read whole would leave the rest to be read as a request.
    if (!state.admitted || head == 0 || strm.consumed() != head + state.body_length) break;

    HeadScanner scanner;
    deadline = Clock::now() + limits_.arrival;
    head = scanner.Scan(strm.unread());
    const auto until = Clock::now() + kLinger;
    while (head == 0 && strm.unread().size() < limits_.max_head &&
           strm.ReadSome(until, limits_.max_head - strm.unread().size())) {
      head = scanner.Scan(strm.unread());
    }
    if (strm.failed()) break;
    if (head == 0 && strm.unread().size() < limits_.max_head) {
      Connection next{sock, served, strm.TakeUnread(), deadline, 0};
      if (next.bytes.empty()) next.deadline = Clock::now() + limits_.keep_alive;
      queue.Park(std::move(next), scanner);
      return;
    }
  }
  queue.Close(sock);
}

void Server::Admit(httplib::Request& req, RequestState& state) const {
  auto refuse = [&](int status, std::string text) {
    if (state.refuse_status != 0) return;
    state.refuse_status = status;
    state.refuse_text = std::move(text);
    state.close = true;
  };
  state.admitted = true;
  if (req.has_header("Content-Encoding")) {
    std::string encoding = req.get_header_value("Content-Encoding");
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (encoding != "identity" || req.get_header_value_count("Content-Encoding") != 1) {
      refuse(415, "compressed request bodies are not accepted");
    }
  }
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    if (req.get_header_value_count("Content-Length") != 1 || !Digits(length)) {
      refuse(400, "invalid Content-Length");
    } else if (std::stoull(length) > limits_.max_body) {
      refuse(413, "request body larger than " + std::to_string(limits_.max_body) + " bytes");
    } else {
      state.body_length = static_cast<size_t>(std::stoull(length));
    }
  }
  // Where a chunked body ends is known to httplib only: the connection ends after its answer.
  if (req.has_header("Transfer-Encoding")) state.close = true;
  if (state.refuse_status != 0 || (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))) {
    // Nothing is read: a refused body stays unread (the connection then ends), and a request
    // without length or chunks has no body (httplib would read until the client closes).
    req.headers.erase("Transfer-Encoding");
    req.headers.erase("Content-Length");
    req.set_header("Content-Length", "0");
    state.body_length = 0;
  }
}

}  // namespace qyx::api
