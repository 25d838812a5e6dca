#pragma once
// The WebSocket server (websocketpp over standalone Asio), one thread serving every connection.
// Upgrades only requests whose Origin is absent or loopback (else 403), and no more connections
// than its limit (else 503); every text or binary message is handled as one request (see
// message.h); bad XML is logged and the connection kept. Replies that wait unread past a limit
// close their connection; memory freed by a connection that moved large messages is handed back
// to the system when it ends.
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
  // Replies waiting behind the one being written. A reply that would take them past this closes
  // its connection instead (1008; 1009 when the reply alone is larger), logged once: its client
  // does not read. The write in progress holds at most what waited when it began, so one
  // connection holds at most twice this in replies.
  size_t max_queued_output = 2u << 20;
};

// How long a connection closed for unread replies waits for the client's close frame before it
// is dropped: that client reads nothing, the close frame behind its replies included.
inline constexpr long kUnreadCloseWaitMs = 1000;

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
