#pragma once
// A cpp-httplib server on 127.0.0.1 and a free port, serving on a thread of its own, stopped and
// joined on every way out. Header only: the includer links cpp-httplib, the helpers do not.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/support/wait_for.h"

namespace qyx::testing {

class LoopbackHttp {
 public:
  // `setup` gives the routes and options: httplib's tables are not guarded, so they are set
  // before the server listens. Waits (kDefaultWait at most) until it accepts connections;
  // listening() tells whether it does.
  explicit LoopbackHttp(const std::function<void(httplib::Server&)>& setup) {
    setup(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    listening_ = WaitFor([this] { return server_.is_running() || ended_; }) && !ended_;
  }
  ~LoopbackHttp() {
    if (!thread_.joinable()) return;
    // stop() is lost on a server whose accept loop has not started yet.
    WaitFor([this] { return server_.is_running() || ended_; });
    server_.stop();
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  bool listening() const { return listening_; }
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = -1;
  bool listening_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace qyx::testing
