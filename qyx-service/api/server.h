#pragma once
// httplib's server with connection handling of our own, so that slow or idle clients cannot keep
// the others waiting: a request must arrive whole within a bounded time and size, a body that is
// too large or compressed is refused from its headers, idle keep-alive connections wait in one
// epoll set instead of holding a worker, and workers are started as needed up to a bound.
#include <atomic>
#include <string>

#include <httplib.h>

#include "qyx-service/api/api.h"

namespace qyx::api {

// What the server decided about the request handled on this thread, for the routes' handlers.
struct RequestState {
  int refuse_status = 0;  // not 0: answered with this and refuse_text, the body never read
  std::string refuse_text;
  bool close = false;     // the connection ends after this answer (its rest is unread)
  bool panicked = false;  // a failure escaped the handler: the answer stays empty
};

// The state of the request being handled on this thread; nullptr outside a request.
RequestState* CurrentRequest();

class Server : public httplib::Server {
 public:
  explicit Server(const Limits& limits);
  ~Server() override;

  // After bind_to_port: the listen backlog httplib leaves at 5 is raised to the limits' one.
  bool RaiseBacklog();
  // stop() only closes a listening socket; a bound one that never listened is closed here.
  void CloseBound();

 private:
  class Queue;

  bool process_and_close_socket(socket_t sock) override;
  // Serves the connection's requests while they come at once; then parks it, or closes it.
  void Serve(socket_t sock, size_t served);
  // Runs once a request's headers are read, before its body is: refuses what must not be read.
  void Admit(httplib::Request& req, RequestState& state) const;
  bool stopping() const { return svr_sock_.load() == INVALID_SOCKET; }

  const Limits limits_;
  std::atomic<Queue*> queue_{nullptr};  // the queue of the current listen (owned by httplib)
};

}  // namespace qyx::api
