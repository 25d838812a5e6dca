#pragma once
// A stand-in web framework on a free loopback port that records the "msg" of every GET /alert,
// optionally answering each only after a delay (a hung framework).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

class FrameworkStandIn {
 public:
  explicit FrameworkStandIn(std::chrono::milliseconds delay = {}) {
    server_.Get("/alert", [this, delay](const httplib::Request& req, httplib::Response& res) {
      if (delay.count() > 0) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, delay, [this] { return released_; });
      }
      std::lock_guard lock(mutex_);
      alerts_.push_back(req.get_param_value("msg"));
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FrameworkStandIn() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> alerts_;
};

}  // namespace testsupport
