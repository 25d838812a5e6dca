#include "qyx-service/websocket/websocket.h"

#include <memory>
#include <mutex>

#include "qyx-service/utils/event_center.h"
#include "qyx-service/websocket/endpoint.h"
#include "qyx-service/websocket/server.h"
#include "qyx/logger.h"
#include "qyx/thread_name.h"

namespace qyx::websocket {

Endpoint::Endpoint(uint16_t port, SendNotificationFn send_notification, utils::Clock& clock,
                   std::chrono::nanoseconds retry, ServerLimits limits)
    : server_(std::move(send_notification), limits),
      clock_(clock),
      port_(port),
      retry_(retry),
      thread_([this](std::stop_token stop) {
        qyx::NameThisThread("websocket");
        Serve(stop);
      }) {}

Endpoint::~Endpoint() {
  thread_.request_stop();  // wakes a wait between tries
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

bool Endpoint::WaitFirstTry() {
  std::unique_lock lock(first_try_mutex_);
  first_try_cv_.wait(lock, [this] { return first_try_ != -1; });
  return first_try_ == 1;
}

void Endpoint::Serve(std::stop_token stop) {
  QLOG_INFO("Starting WebSocket server on port %u...", unsigned{port_});
  bool logged = false;
  for (;;) {
    std::string error;
    const bool bound = server_.Listen("127.0.0.1", port_, &error);
    if (!bound && !logged) {
      // Another program may hold the port for a while: one line, not one every few seconds.
      QLOG_ERROR("Error starting webSocket server: %s", error.c_str());
      logged = true;
    }
    {
      std::lock_guard lock(first_try_mutex_);
      if (first_try_ == -1) first_try_ = bound ? 1 : 0;
    }
    first_try_cv_.notify_all();
    if (bound) break;
    if (!clock_.SleepFor(retry_, stop)) return;
  }
  if (logged) QLOG_INFO("WebSocket server serving on port %u", unsigned{port_});
  server_.Run();
  if (!stop.stop_requested()) QLOG_ERROR("Error starting webSocket server: %s", "server ended");
}

namespace {

std::once_flag g_once;
std::mutex g_endpoint_mutex;  // guards the g_endpoint pointer
std::unique_ptr<Endpoint> g_endpoint;

}  // namespace

void InitOnPort(uint16_t port) {
  std::call_once(g_once, [port] {
    auto endpoint = std::make_unique<Endpoint>(port, SendNotification);
    // The holder below stops the serving thread at exit. Whatever static storage that thread
    // uses must be made before the holder, so that it is destroyed after it: the logger (made
    // by the thread's first line, logged before its first try to bind ends) and the error
    // categories a closing connection reports with.
    endpoint->WaitFirstTry();
    MakeErrorCategories();
    static struct Holder {
      ~Holder() {
        std::lock_guard lock(g_endpoint_mutex);
        g_endpoint.reset();
      }
    } holder;
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint = std::move(endpoint);
  });
}

void Init() { InitOnPort(kPort); }

uint16_t ServingPort() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_endpoint ? g_endpoint->Port() : 0;
}

bool WaitStarted() {
  Endpoint* endpoint = nullptr;
  {
    std::lock_guard lock(g_endpoint_mutex);
    endpoint = g_endpoint.get();
  }
  return endpoint && endpoint->WaitFirstTry();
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
