#pragma once
// A stand-in web framework on a free loopback port that records the "msg" of every GET /alert,
// optionally answering each only after a delay (a hung framework; ended early on destruction).
// Header only, like loopback_http.h: its users link cpp-httplib.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace qyx::testing {

class FrameworkStandIn {
 public:
  explicit FrameworkStandIn(std::chrono::milliseconds delay = {})
      : http_(std::make_unique<LoopbackHttp>([this, delay](httplib::Server& server) {
          server.Get("/alert", [this, delay](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            if (delay.count() > 0) released_cv_.wait_for(lock, delay, [this] { return released_; });
            alerts_.push_back(req.get_param_value("msg"));
            res.set_content("ok", "text/plain");
          });
        })) {}
  ~FrameworkStandIn() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    http_.reset();  // joins the server before the members its handler uses go
  }
  FrameworkStandIn(const FrameworkStandIn&) = delete;
  FrameworkStandIn& operator=(const FrameworkStandIn&) = delete;

  int port() const { return http_->port(); }
  std::vector<std::string> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> alerts_;
  std::unique_ptr<LoopbackHttp> http_;  // last: made once the fields its handler uses exist
};

}  // namespace qyx::testing
