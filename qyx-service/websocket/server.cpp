#include "qyx-service/websocket/server.h"

#include <atomic>
#include <mutex>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "qyx/logger.h"

namespace qyx::websocket {

using WsServer = websocketpp::server<websocketpp::config::asio>;

struct Server::Impl {
  SendNotificationFn send_notification;
  WsServer server;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> listening{false};
  std::mutex run_mutex;  // held while Run serves, so the destructor waits for it

  void OnMessage(websocketpp::connection_hdl hdl, WsServer::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    QLOG_DEBUG("WebSocket Server received: %s", payload.c_str());
    const Parsed parsed = ParseMessage(payload);
    if (!parsed.message) {
      QLOG_ERROR("Unmarshal Error: %s", parsed.error.c_str());
      return;
    }
    const auto reply = Dispatch(*parsed.message, send_notification);
    if (!reply) return;
    websocketpp::lib::error_code ec;
    server.send(hdl, *reply, websocketpp::frame::opcode::text, ec);
    if (ec) QLOG_ERROR("Error writing message: %s", ec.message().c_str());
  }

  bool Validate(websocketpp::connection_hdl hdl) {
    auto con = server.get_con_from_hdl(hdl);
    const std::string origin = con->get_request_header("Origin");
    if (OriginAllowed(origin)) return true;
    con->set_status(websocketpp::http::status_code::forbidden);
    QLOG_ERROR("Error upgrading to websocket: %s", "websocket: request origin not allowed by Upgrader.CheckOrigin");
    return false;
  }

  void OnClose(websocketpp::connection_hdl hdl) {
    auto con = server.get_con_from_hdl(hdl);
    QLOG_ERROR("Error reading message: websocket: close %d %s", static_cast<int>(con->get_remote_close_code()),
               con->get_remote_close_reason().c_str());
  }

  void OnFail(websocketpp::connection_hdl hdl) {
    auto con = server.get_con_from_hdl(hdl);
    if (con->get_response_code() == websocketpp::http::status_code::forbidden) return;  // logged by Validate
    QLOG_ERROR("Error upgrading to websocket: %s", con->get_ec().message().c_str());
  }
};

Server::Server(SendNotificationFn send_notification) : impl_(std::make_unique<Impl>()) {
  impl_->send_notification = std::move(send_notification);
  auto& s = impl_->server;
  s.clear_access_channels(websocketpp::log::alevel::all);
  s.clear_error_channels(websocketpp::log::elevel::all);
  s.init_asio();
  s.set_reuse_addr(false);
  Impl* impl = impl_.get();
  s.set_validate_handler([impl](websocketpp::connection_hdl hdl) { return impl->Validate(hdl); });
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
