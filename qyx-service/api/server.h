#pragma once
// httplib's server with connection handling of our own, so that slow or idle clients cannot keep
// the others waiting: a connection takes a worker only once the whole head of its request has
// come (until then it waits, idle or with part of a head, in one epoll set), a request must
// arrive whole within a bounded time and size, a body that is too large or compressed is refused
// from its headers, the connections open at once are bounded below the descriptor limit, and
// workers are started as needed up to a bound.
#include <atomic>
#include <chrono>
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
  std::string method;     // the request's own method when httplib was handed another (logged)
  bool admitted = false;  // its headers were read and checked (Admit ran)
  size_t body_length = 0; // the body's Content-Length, once admitted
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
  // A connection handed to a worker with the bytes of its next request that have come.
  struct Connection {
    socket_t sock;
    size_t served = 0;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;  // the request's arrival limit
    size_t head = 0;  // the length of the whole head at the start of `bytes`; 0: too long
  };

  // Runs on httplib's accept thread for each new connection: it joins the parked set.
  bool process_and_close_socket(socket_t sock) override;
  // Serves the connection's requests while they come at once; then parks it, or closes it.
  void Serve(Queue& queue, Connection conn);
  // Runs once a request's headers are read, before its body is: refuses what must not be read.
  void Admit(httplib::Request& req, RequestState& state) const;
  bool stopping() const { return svr_sock_.load() == INVALID_SOCKET; }

  const Limits limits_;
  std::atomic<Queue*> queue_{nullptr};  // the queue of the current listen (owned by httplib)
};

}  // namespace qyx::api
