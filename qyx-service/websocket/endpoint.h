#pragma once
// The WebSocket endpoint's serving task: it binds its port, and while that fails (the port busy
// at start) tries again every few seconds, logging the first failure only; once bound it serves
// until destroyed. Time comes from a Clock, so tests drive the retries with a fake one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qyx/clock.h"
#include "qyx-service/websocket/message.h"
#include "qyx-service/websocket/server.h"

namespace qyx::websocket {

inline constexpr std::chrono::seconds kBindRetry{3};

class Endpoint {
 public:
  Endpoint(uint16_t port, SendNotificationFn send_notification, utils::Clock& clock = utils::SystemClock(),
           std::chrono::nanoseconds retry = kBindRetry, ServerLimits limits = {});
  ~Endpoint();  // stops serving or trying, and joins the task
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port served; 0 until bound.
  uint16_t Port() const { return server_.Port(); }
  // Waits until the first try to bind has ended: true when it bound (now serving), false when it
  // failed (the task goes on trying).
  bool WaitFirstTry();

 private:
  void Serve(std::stop_token stop);

  Server server_;
  utils::Clock& clock_;
  const uint16_t port_;
  const std::chrono::nanoseconds retry_;
  std::mutex first_try_mutex_;  // guards first_try_
  std::condition_variable first_try_cv_;
  int first_try_ = -1;  // -1 running, 0 failed, 1 bound
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace qyx::websocket
