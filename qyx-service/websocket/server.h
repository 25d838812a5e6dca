#pragma once
// The WebSocket server (websocketpp over standalone Asio), one thread serving every connection.
// Upgrades only requests whose Origin is absent or loopback (else 403); every text or binary
// message is handled as one request (see message.h); bad XML is logged and the connection kept.
#include <cstdint>
#include <memory>
#include <string>

#include "qyx-service/websocket/message.h"

namespace qyx::websocket {

class Server {
 public:
  explicit Server(SendNotificationFn send_notification);
  ~Server();  // Stop, then wait for Run to return
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0: any free port; the address is not reused). False with the error's text.
  bool Listen(const std::string& host, uint16_t port, std::string* error);
  uint16_t Port() const;
  // Serves until Stop; returns at once when not listening.
  void Run();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qyx::websocket
