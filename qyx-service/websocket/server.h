#pragma once
// The WebSocket server (websocketpp over standalone Asio), one thread serving every connection.
// Upgrades only requests whose Origin is absent or loopback (else 403), and no more connections
// than its limit (else 503); every text or binary message is handled as one request (see
// message.h); bad XML is logged and the connection kept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qyx-service/websocket/message.h"

namespace qyx::websocket {

// What clients may cost the server. The requests are XML texts of a few hundred bytes.
struct ServerLimits {
  // A longer message (or handshake body) closes its connection (status 1009, message too big)
  // before it is read whole.
  size_t max_message = 1u << 20;
  // Open connections at once; an upgrade beyond them is refused with 503.
  size_t max_connections = 32;
};

// The part of a received message the log shows: the first kLoggedMessageBytes bytes (never
// splitting a UTF-8 sequence), then how long the whole message was.
inline constexpr size_t kLoggedMessageBytes = 256;
std::string LoggedMessage(const std::string& payload);

// Makes the error categories (function-local statics of websocketpp and Asio) that a serving
// thread may use when a connection ends. Static storage is destroyed in the reverse order of its
// making: a holder of a serving server made after this call is destroyed, and its thread stopped,
// before these categories are.
void MakeErrorCategories();

class Server {
 public:
  explicit Server(SendNotificationFn send_notification, ServerLimits limits = {});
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
