#include "qyx-service/api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qyx/thread_name.h"

namespace qyx::api {
namespace {

using Clock = std::chrono::steady_clock;

// A connection whose next request has not come within this is parked (no worker waits for it).
constexpr std::chrono::milliseconds kLinger{2};
// Blocking waits look this often whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};
// Parked connections past their keep-alive time are closed in batches at most this often.
constexpr int kIdleSweepMs = 50;
constexpr std::chrono::seconds kWriteTimeout{5};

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

// One connection's socket for httplib's request reader: reads are buffered, and a request may
// take no longer than its deadline and no more bytes than its budget; either way the read fails
// and the connection is closed after the answer. An answer's pieces (httplib writes its head and
// its body apart) are collected and sent together: when the request is done, before anything is
// read, and whenever a piece would make them larger than the output buffer.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const std::atomic<socket_t>& listener) : sock_(sock), listener_(listener) {}

  void BeginRequest(Clock::time_point deadline, size_t budget) {
    deadline_ = deadline;
    budget_ = budget;
  }
  bool buffered() const { return pos_ < end_; }
  bool failed() const { return failed_; }

  bool is_readable() const override { return buffered() || WaitFor(sock_, POLLIN, deadline_, listener_); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + kWriteTimeout, listener_); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return Fail();
    size = std::min(size, budget_);
    if (!buffered()) {
      // Whatever the peer waits for (a "100 Continue") goes out before we wait for it.
      if (!Flush()) return -1;
      // What has arrived is taken at once; only an empty socket is waited on.
      ssize_t n;
      for (;;) {
        n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!WaitFor(sock_, POLLIN, deadline_, listener_)) return Fail();
      }
      if (n <= 0) {
        failed_ = true;
        return n < 0 ? -1 : 0;
      }
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t k = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    budget_ -= k;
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
  bool failed_ = false;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string out_;
  mutable Address peer_;
  mutable Address local_;
};

bool Digits(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RequestState* CurrentRequest() { return t_current; }

// The task queue of one listen: workers started as needed up to the limit, and the idle set, where
// kept-alive connections wait for their next request in one epoll set without a worker.
class Server::Queue : public httplib::TaskQueue {
 public:
  Queue(Server& server, const Limits& limits) : server_(server), limits_(limits) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
      watcher_ = std::thread([this] {
        qyx::NameThisThread("http-idle");
        WatchIdle();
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

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_workers_ && workers_.size() < std::max<size_t>(1, limits_.max_workers)) {
      workers_.emplace_back([this] {
        qyx::NameThisThread("http-worker");
        Work();
      });
    }
    cv_.notify_one();
  }

  // Stops the idle set (its connections closed), then lets the workers finish their jobs.
  void shutdown() override {
    {
      std::lock_guard lock(idle_mutex_);
      idle_stopping_ = true;
    }
    if (watcher_.joinable()) {
      Wake();
      watcher_.join();
    }
    {
      std::lock_guard lock(idle_mutex_);
      for (const auto& [sock, idle] : idle_) ::close(sock);
      idle_.clear();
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

  // The connection waits for its next request here; after the keep-alive time it is closed.
  void Park(socket_t sock, size_t served) {
    std::lock_guard lock(idle_mutex_);
    if (idle_stopping_ || !watcher_.joinable() || idle_.size() >= limits_.max_idle) {
      ::close(sock);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = sock;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) != 0) {
      ::close(sock);
      return;
    }
    const bool was_empty = idle_.empty();
    idle_[sock] = Idle{served, Clock::now() + limits_.keep_alive};
    if (was_empty) Wake();  // the watcher sleeps without a time-out while nothing is parked
  }

 private:
  struct Idle {
    size_t served;
    Clock::time_point deadline;
  };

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

  // Milliseconds until the first parked connection is due (never less than the sweep step, so
  // due connections are closed in batches); -1 while none is parked.
  int NextSweepMs() {
    std::lock_guard lock(idle_mutex_);
    if (idle_.empty()) return -1;
    auto first = Clock::time_point::max();
    for (const auto& [sock, idle] : idle_) first = std::min(first, idle.deadline);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, kIdleSweepMs, 60'000));
  }

  void WatchIdle() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, NextSweepMs());
      std::vector<std::pair<socket_t, size_t>> ready;
      {
        std::lock_guard lock(idle_mutex_);
        if (idle_stopping_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          auto it = idle_.find(fd);
          if (it == idle_.end()) continue;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          ready.emplace_back(fd, it->second.served);
          idle_.erase(it);
        }
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
          if (it->second.deadline > now) {
            ++it;
            continue;
          }
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
          ::close(it->first);
          it = idle_.erase(it);
        }
      }
      for (const auto& [sock, served] : ready) {
        enqueue([this, sock = sock, served = served] { server_.Serve(sock, served); });
      }
    }
  }

  Server& server_;
  const Limits limits_;

  std::mutex mutex_;  // guards jobs_, workers_, idle_workers_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stopping_ = false;

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex idle_mutex_;  // guards idle_, idle_stopping_ and the epoll set's members
  std::map<socket_t, Idle> idle_;
  bool idle_stopping_ = false;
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
  Serve(sock, 0);
  return true;
}

void Server::Serve(socket_t sock, size_t served) {
  ConnectionStream strm(sock, svr_sock_);
  for (;;) {
    if (stopping()) break;
    if (!strm.buffered() && !WaitFor(sock, POLLIN, Clock::now() + kLinger, svr_sock_)) {
      Queue* queue = queue_.load();
      if (stopping() || queue == nullptr) break;
      queue->Park(sock, served);
      return;
    }
    strm.BeginRequest(Clock::now() + limits_.arrival, limits_.max_head + limits_.max_body);
    RequestState state;
    CurrentScope current(&state);
    const bool last = served + 1 >= keep_alive_max_count_;
    bool closed = false;
    const bool ok = process_request(strm, last, closed, [this, &state](httplib::Request& req) { Admit(req, state); });
    const bool sent = strm.Flush();
    ++served;
    if (!ok || !sent || closed || last || state.close || strm.failed()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void Server::Admit(httplib::Request& req, RequestState& state) const {
  auto refuse = [&](int status, std::string text) {
    if (state.refuse_status != 0) return;
    state.refuse_status = status;
    state.refuse_text = std::move(text);
    state.close = true;
  };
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
    }
  }
  if (state.refuse_status != 0 || (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))) {
    // Nothing is read: a refused body stays unread (the connection then ends), and a request
    // without length or chunks has no body (httplib would read until the client closes).
    req.headers.erase("Transfer-Encoding");
    req.headers.erase("Content-Length");
    req.set_header("Content-Length", "0");
  }
}

}  // namespace qyx::api
