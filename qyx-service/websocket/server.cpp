#include "qyx-service/websocket/server.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "qyx/logger.h"

namespace qyx::websocket {

using WsServer = websocketpp::server<websocketpp::config::asio>;

std::string LoggedMessage(const std::string& payload) {
  if (payload.size() <= kLoggedMessageBytes) return payload;
  size_t end = kLoggedMessageBytes;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(payload[end]) & 0xC0) == 0x80; ++i) --end;
  return payload.substr(0, end) + "... (" + std::to_string(payload.size()) + " bytes)";
}

void MakeErrorCategories() {
  (void)websocketpp::error::get_category();
  (void)websocketpp::processor::error::get_processor_category();
  (void)websocketpp::transport::error::get_category();
  (void)websocketpp::transport::asio::error::get_category();
  (void)websocketpp::transport::asio::socket::get_socket_category();
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
}

struct Server::Impl {
  SendNotificationFn send_notification;
  ServerLimits limits;
  WsServer server;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> listening{false};
  std::mutex run_mutex;  // held while Run serves, so the destructor waits for it
  // Connections upgraded and not yet closed. Only the serving thread's handlers touch it.
  size_t open_connections = 0;
  // Whether a message or reply of kLargeMessage bytes or more passed since memory was last handed
  // back (serving thread only).
  bool large_since_trim = false;

  // Messages this large are served from the heap once the allocator has seen a few of them, and
  // a heap keeps its free pages unless asked to return them.
  static constexpr size_t kLargeMessage = 64u << 10;

  void OnMessage(websocketpp::connection_hdl hdl, WsServer::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    if (payload.size() >= kLargeMessage) large_since_trim = true;
    QLOG_DEBUG("WebSocket Server received: %s", LoggedMessage(payload).c_str());
    const Parsed parsed = ParseMessage(payload);
    if (!parsed.message) {
      QLOG_ERROR("Unmarshal Error: %s", parsed.error.c_str());
      return;
    }
    const auto reply = Dispatch(*parsed.message, send_notification);
    if (!reply) return;
    if (reply->size() >= kLargeMessage) large_since_trim = true;
    websocketpp::lib::error_code ec;
    auto con = server.get_con_from_hdl(hdl, ec);
    if (ec) {
      QLOG_ERROR("Error writing message: %s", ec.message().c_str());
      return;
    }
    // A client that sends and never reads would otherwise make the server keep every reply.
    const size_t waiting = con->get_buffered_amount();
    if (waiting + reply->size() > limits.max_queued_output) {
      QLOG_ERROR("Error writing message: websocket: %zu bytes of replies unread, a reply of %zu bytes would pass "
                 "the limit of %zu; connection closed",
                 waiting, reply->size(), limits.max_queued_output);
      con->set_close_handshake_timeout(kUnreadCloseWaitMs);
      const auto code = waiting == 0 ? websocketpp::close::status::message_too_big
                                     : websocketpp::close::status::policy_violation;
      con->close(code, "replies unread", ec);
      return;
    }
    if (auto sent = con->send(*reply, websocketpp::frame::opcode::text)) {
      QLOG_ERROR("Error writing message: %s", sent.message().c_str());
    }
  }

  bool Validate(websocketpp::connection_hdl hdl) {
    auto con = server.get_con_from_hdl(hdl);
    const std::string origin = con->get_request_header("Origin");
    if (!OriginAllowed(origin)) {
      con->set_status(websocketpp::http::status_code::forbidden);
      QLOG_ERROR("Error upgrading to websocket: %s", "websocket: request origin not allowed by Upgrader.CheckOrigin");
      return false;
    }
    if (open_connections >= limits.max_connections) {
      con->set_status(websocketpp::http::status_code::service_unavailable);
      QLOG_ERROR("Error upgrading to websocket: %zu connections open already", open_connections);
      return false;
    }
    return true;
  }

  void OnOpen(websocketpp::connection_hdl) { ++open_connections; }

  // Called once for every connection that was opened, however it ends.
  void OnClose(websocketpp::connection_hdl hdl) {
    --open_connections;
    auto con = server.get_con_from_hdl(hdl);
    QLOG_ERROR("Error reading message: websocket: close %d %s", static_cast<int>(con->get_remote_close_code()),
               con->get_remote_close_reason().c_str());
    GiveMemoryBack();
  }

  // After large messages the freed heap pages would stay with the process for good.
  void GiveMemoryBack() {
    if (!large_since_trim) return;
    large_since_trim = false;
    // The connection's buffers go once this handler returns and the connection is released.
    asio::post(server.get_io_service(), [] { malloc_trim(0); });
  }

  void OnFail(websocketpp::connection_hdl hdl) {
    auto con = server.get_con_from_hdl(hdl);
    const auto refused = con->get_response_code();
    if (refused == websocketpp::http::status_code::forbidden ||
        refused == websocketpp::http::status_code::service_unavailable) {
      return;  // logged by Validate
    }
    QLOG_ERROR("Error upgrading to websocket: %s", con->get_ec().message().c_str());
  }
};

Server::Server(SendNotificationFn send_notification, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->send_notification = std::move(send_notification);
  impl_->limits = limits;
  auto& s = impl_->server;
  s.clear_access_channels(websocketpp::log::alevel::all);
  s.clear_error_channels(websocketpp::log::elevel::all);
  s.init_asio();
  // SO_REUSEADDR only (never SO_REUSEPORT): a port another program listens on still fails to
  // bind, but one that a closed connection of an earlier service keeps in TIME_WAIT does not.
  s.set_reuse_addr(true);
  s.set_max_message_size(limits.max_message);
  s.set_max_http_body_size(limits.max_message);
  Impl* impl = impl_.get();
  s.set_validate_handler([impl](websocketpp::connection_hdl hdl) { return impl->Validate(hdl); });
  s.set_open_handler([impl](websocketpp::connection_hdl hdl) { impl->OnOpen(hdl); });
  s.set_message_handler(
      [impl](websocketpp::connection_hdl hdl, WsServer::message_ptr msg) { impl->OnMessage(hdl, msg); });
  s.set_close_handler([impl](websocketpp::connection_hdl hdl) { impl->OnClose(hdl); });
  s.set_fail_handler([impl](websocketpp::connection_hdl hdl) { impl->OnFail(hdl); });
}

Server::~Server() {
  Stop();
  std::lock_guard wait(impl_->run_mutex);
}

bool Server::Listen(const std::string& host, uint16_t port, std::string* error) {
  websocketpp::lib::error_code ec;
  asio::error_code aec;
  const auto address = asio::ip::make_address(host, aec);
  if (aec) {
    if (error) *error = aec.message();
    return false;
  }
  impl_->server.listen(asio::ip::tcp::endpoint(address, port), ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  impl_->server.start_accept(ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  impl_->port = impl_->server.get_local_endpoint(aec).port();
  impl_->listening = true;
  return true;
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Run() {
  if (!impl_->listening) return;
  std::lock_guard running(impl_->run_mutex);
  impl_->server.run();
}

void Server::Stop() { impl_->server.stop(); }

}  // namespace qyx::websocket
