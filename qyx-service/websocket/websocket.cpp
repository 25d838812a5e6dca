#include "qyx-service/websocket/websocket.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "qyx-service/utils/event_center.h"
#include "qyx-service/websocket/server.h"
#include "qyx/logger.h"

namespace qyx::websocket {

namespace {

std::atomic<uint16_t> g_port{0};

// The process's endpoint: serves from the first Init until the process ends, then is stopped
// and its thread joined.
class Endpoint {
 public:
  explicit Endpoint(uint16_t port) : server_(SendNotification) {
    thread_ = std::thread([this, port] {
      QLOG_INFO("Starting WebSocket server on port %u...", unsigned{port});
      std::string error;
      if (!server_.Listen("127.0.0.1", port, &error)) {
        QLOG_ERROR("Error starting webSocket server: %s", error.c_str());
        listened_.set_value(false);
        return;
      }
      g_port = server_.Port();
      listened_.set_value(true);
      server_.Run();
      g_port = 0;
      if (!stopping_) QLOG_ERROR("Error starting webSocket server: %s", "server ended");
    });
  }
  // Waits until the server listens (true) or could not (false; its thread then joined).
  bool WaitListening() {
    std::lock_guard lock(wait_mutex_);
    if (!result_) result_ = listened_future_.get();
    if (!*result_ && thread_.joinable()) thread_.join();
    return *result_;
  }
  ~Endpoint() {
    stopping_ = true;
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Server server_;
  std::atomic<bool> stopping_{false};
  std::promise<bool> listened_;
  std::future<bool> listened_future_ = listened_.get_future();
  std::mutex wait_mutex_;  // guards result_ and the join of a failed start
  std::optional<bool> result_;
  std::thread thread_;
};

std::once_flag g_once;
std::mutex g_endpoint_mutex;  // guards the g_endpoint pointer
std::unique_ptr<Endpoint> g_endpoint;

}  // namespace

void InitOnPort(uint16_t port) {
  std::call_once(g_once, [port] {
    static struct Holder {
      ~Holder() {
        std::lock_guard lock(g_endpoint_mutex);
        g_endpoint.reset();
      }
    } holder;
    auto endpoint = std::make_unique<Endpoint>(port);
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint = std::move(endpoint);
  });
}

void Init() { InitOnPort(kPort); }

uint16_t ServingPort() { return g_port; }

bool WaitStarted() {
  Endpoint* endpoint = nullptr;
  {
    std::lock_guard lock(g_endpoint_mutex);
    endpoint = g_endpoint.get();
  }
  return endpoint && endpoint->WaitListening();
}

void SendNotification(const std::string& name, const std::string& device_name, const std::string& pid,
                      const std::string& message) {
  auto center = utils::EventCenter();
  if (!center) return;
  if (auto status = center->post(name, {{"deviceName", device_name}, {"pid", pid}, {"message", message}});
      !status.ok()) {
    QLOG_ERROR("Failed to post notification %s: %s", name.c_str(), status.error().c_str());
  }
}

}  // namespace qyx::websocket
