#include "qyx-service/api/api.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <regex>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "qyx-service/api/decode.h"
#include "qyx-service/api/head.h"
#include "qyx-service/api/server.h"
#include "qyx-service/api/display_events.h"
#include "qyx-service/api/key_events.h"
#include "qyx-service/api/profile_requests.h"
#include "qyx/catalogue.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace qyx::api {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ReplyJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJson);
}

void ReplyError(httplib::Response& res, int status, const std::string& text) {
  ReplyJson(res, status, Dump(ordered_json{{"error", text}}));
}

void ReplyNull(httplib::Response& res) { ReplyJson(res, 200, "null"); }

void ReplyOk(httplib::Response& res) { ReplyJson(res, 200, R"({"status":"ok"})"); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Host is "127.0.0.1:<port>" or "localhost:<port>"; anything else may be a page in the user's
// browser reaching us through a rebinding name.
bool HostAllowed(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string h = Lower(host);
  return h == "127.0.0.1" + suffix || h == "localhost" + suffix;
}

// Origin, when sent, is an http origin on the loopback names (any port: the web framework's), the
// port a whole number 1..65535 as a browser writes it (no leading zero).
bool OriginAllowed(const std::string& origin) {
  static const std::regex kLoopbackOrigin(R"(^http://(127\.0\.0\.1|localhost)(:([1-9][0-9]{0,4}))?$)",
                                          std::regex::icase);
  std::smatch m;
  if (!std::regex_match(origin, m, kLoopbackOrigin)) return false;
  return !m[3].matched || std::stoi(m[3].str()) <= 65535;
}

// The texts of the error answers httplib gives without a body of its own.
std::string StatusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 411: return "length required";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 415: return "unsupported media type";
    case 416: return "range not satisfiable";
    case 417: return "expectation failed";
    case 431: return "request header fields too large";
    default: return status >= 500 ? "internal server error" : "request failed";
  }
}

struct Route {
  const char* method;
  const char* pattern;
  void (Api::*handler)(const httplib::Request&, httplib::Response&);
};

// Path parameters are single segments.
#define SEGMENT "([^/]+)"

// Every route with a record body logs a decode failure with the same text.
template <typename Record>
std::optional<Record> DecodeBody(const httplib::Request& req, httplib::Response& res) {
  auto record = Record::FromJson(req.body);
  if (!record.ok()) {
    QLOG_ERROR("SendCommand Unmarshal Error: %s", record.error().c_str());
    ReplyError(res, 400, record.error());
    return std::nullopt;
  }
  return std::move(record.value());
}

// Why a decoded send request must not reach a device; empty when it may.
std::string CheckCommands(const qyx::records::CommandReq& body) {
  if (body.Command.empty() && body.Commands.empty()) return "";  // answered as an invalid request
  if (auto pid = ParseProductId(body.ProductID); !pid.ok()) return pid.error();
  auto check = [](const service::Bytes& report) -> std::string {
    if (report.size() < kMinCommandLength || report.size() > kMaxCommandLength) {
      return "a command is " + std::to_string(kMinCommandLength) + " to " + std::to_string(kMaxCommandLength) +
             " bytes, got " + std::to_string(report.size());
    }
    return "";
  };
  if (!body.Command.empty()) return check(body.Command);
  if (body.Commands.size() > kMaxCommands) {
    return "at most " + std::to_string(kMaxCommands) + " commands in one request, got " +
           std::to_string(body.Commands.size());
  }
  for (const auto& report : body.Commands) {
    if (auto refused = check(report); !refused.empty()) return refused;
  }
  return "";
}

}  // namespace

// The list entry's one encoder lives beside its readers in the support library.
std::string Device::ToJson() const {
  return qyx::records::DeviceEntry{PID, VID, Name, SerialNumber, DongleSN, BusType, DeviceType, WithBooster}.ToJson();
}

Device CreateDeviceFromQYXDevice(service::DeviceInterface& device) {
  Device d;
  const auto kind = qyx::catalogue::DeviceKindList().Get(device.GetProductID());
  d.DeviceType = !kind.found                                    ? "unknown"
                 : kind.value == qyx::catalogue::kKindMouse    ? "mouse"
                 : kind.value == qyx::catalogue::kKindKeyboard ? "keyboard"
                                                                : "unknown";
  d.SerialNumber = device.GetSerialNumber();
  d.DongleSN = device.GetDongleSerialNumber();
  d.VID = device.GetVendorID();
  d.PID = device.GetProductID();
  d.Name = device.GetName();
  d.BusType = device.GetConnectionType();
  d.WithBooster = device.GetDeviceIsWithBooster();
  return d;
}

static const Route kRoutes[] = {
    {"GET", "/device/list", &Api::ListDevices},
    {"GET", "/device/" SEGMENT "/detail", &Api::GetDeviceDetail},
    {"POST", "/device/send", &Api::SendCommand},
    {"POST", "/device/keyevent", &Api::KeyEvent},
    {"POST", "/device/keyevent/" SEGMENT, &Api::KeyEventProfile},
    {"POST", "/device/refresh/" SEGMENT "/" SEGMENT "/sn", &Api::RefreshDeviceSN},
    {"GET", "/config/" SEGMENT, &Api::GetConfig},
    {"POST", "/config", &Api::SetConfig},
    {"GET", "/event/list", &Api::ListEvents},
    {"POST", "/event/start", &Api::StartEvent},
    {"POST", "/event/stop", &Api::StopEvent},
};

Api::Api(service::Registry& registry, Handlers handlers, Limits limits)
    : registry_(registry), handlers_(std::move(handlers)), limits_(limits), server_(std::make_unique<Server>(limits_)) {
  registerRoutes();
}

Api::~Api() { Shutdown(); }

bool Api::allowed(const httplib::Request& req) const {
  // Exactly one Host: a second one could be read by someone else than the one checked here.
  if (req.get_header_value_count("Host") != 1 || !HostAllowed(req.get_header_value("Host"), port_.load())) {
    return false;
  }
  const size_t origins = req.get_header_value_count("Origin");
  if (origins > 1 || (origins == 1 && !OriginAllowed(req.get_header_value("Origin")))) return false;
  return true;
}

void Api::registerRoutes() {
  auto& svr = *server_;
  // SO_REUSEPORT (httplib's default) would let us bind beside a squatter: address reuse only.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_tcp_nodelay(true);
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // A method httplib does not parse reached it as another one: the request's own is logged.
    const auto* state = CurrentRequest();
    const std::string& method = state != nullptr && !state->method.empty() ? state->method : req.method;
    QLOG_DEBUG("[API] %s %s %d %zu", method.c_str(), req.path.c_str(), res.status, res.body.size());
  });

  svr.set_pre_routing_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!allowed(req)) {
          if (auto* state = CurrentRequest()) state->close = true;  // its body stays unread
          ReplyError(res, 403, "forbidden");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (const auto* state = CurrentRequest(); state != nullptr && state->refuse_status != 0) {
          ReplyError(res, state->refuse_status, state->refuse_text);
          return httplib::Server::HandlerResponse::Handled;
        }
        // httplib would answer HEAD from the GET routes; only the routes' own methods are served.
        if (req.method == "HEAD") {
          res.status = 404;
          return httplib::Server::HandlerResponse::Handled;
        }
        // A path that differs from a route only by a trailing "/" is sent to the route.
        const std::string& path = req.path;
        if (path.size() > 1 && path.back() == '/') {
          const std::string stripped = path.substr(0, path.size() - 1);
          for (const auto& route : kRoutes) {
            if (req.method == route.method && std::regex_match(stripped, std::regex(route.pattern))) {
              std::string location = stripped;
              const auto q = req.target.find('?');
              if (q != std::string::npos) location += req.target.substr(q);
              res.set_redirect(location, req.method == "GET" ? 301 : 307);
              return httplib::Server::HandlerResponse::Handled;
            }
          }
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));

  // A client that waits for "100 Continue" before sending its body gets the refusal instead.
  svr.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto* state = CurrentRequest();
    if (!allowed(req)) {
      if (state != nullptr) state->close = true;
      ReplyError(res, 403, "forbidden");
      return 403;
    }
    if (state != nullptr && state->refuse_status != 0) {
      ReplyError(res, state->refuse_status, state->refuse_text);
      return state->refuse_status;
    }
    return 100;
  });

  // Runs for every status of 400 and above. Only an unrouted request, an answer of httplib's own
  // (a request it could not read) or a failure that escaped a handler has no body yet. httplib
  // refuses a method it does not know with 400 before routing (the server hands it another one
  // when the request line is otherwise sound): that is another method too.
  // "Handled" makes httplib add the Content-Length of the body, which an answer written without
  // routing (a refused "100 Continue") otherwise lacks.
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
        if (res.status == 400 && !req.method.empty() && !KnownMethod(req.method)) res.status = 404;
        const auto* state = CurrentRequest();
        if (res.status == 404) {
          res.set_content("404 page not found", kText);
        } else if (state == nullptr || !state->panicked) {
          ReplyError(res, res.status, StatusText(res.status));
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // A failure escaping a handler: status 500, empty body, and the server goes on.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    QLOG_ERROR("Panic in %s %s: %s", req.method.c_str(), req.path.c_str(), what.c_str());
    if (auto* state = CurrentRequest()) state->panicked = true;
    res.status = 500;
    res.body.clear();
    res.headers.clear();
  });

  for (const auto& route : kRoutes) {
    auto fn = route.handler;
    httplib::Server::Handler handler = [this, fn](const httplib::Request& req, httplib::Response& res) {
      (this->*fn)(req, res);
    };
    if (std::string_view(route.method) == "GET") {
      svr.Get(route.pattern, handler);
    } else {
      svr.Post(route.pattern, handler);
    }
  }
}

void Api::Run(int first_port) {
  {
    std::lock_guard lock(run_mutex_);
    if (shutdown_) {
      shutdown_ = false;
      return;
    }
    running_ = true;
  }
  for (int port = first_port; port <= kLastPort; ++port) {
    const std::string address = "localhost:" + std::to_string(port);
    errno = 0;
    if (!server_->bind_to_port("127.0.0.1", port)) {
      const int err = errno;
      const std::string text = "listen tcp 127.0.0.1:" + std::to_string(port) +
                               ": bind: " + (err == EADDRINUSE ? "address already in use" : std::strerror(err));
      QLOG_ERROR("Failed to start service on %s: %s", address.c_str(), text.c_str());
      if (err == EADDRINUSE && port < kLastPort) continue;
      break;
    }
    if (!server_->RaiseBacklog()) QLOG_ERROR("Failed to raise the listen backlog: %s", std::strerror(errno));
    // Published only now: clients are never sent to a port another program holds.
    qyx::config::Set(qyx::config::kPortKey, port);
    if (auto status = qyx::config::Write(); !status.ok()) {
      QLOG_ERROR("Failed to write config file: %s", status.error().c_str());
    }
    bool stop_now = false;
    {
      std::lock_guard lock(run_mutex_);
      stop_now = shutdown_;
      if (!stop_now) port_ = port;
    }
    run_cv_.notify_all();
    if (!stop_now) server_->listen_after_bind();
    server_->CloseBound();
    port_ = 0;
    {
      std::lock_guard lock(run_mutex_);
      if (!shutdown_) QLOG_ERROR("Failed to start service on %s: %s", address.c_str(), "server stopped");
    }
    break;
  }
  std::lock_guard lock(run_mutex_);
  running_ = false;
  shutdown_ = false;
  run_cv_.notify_all();
}

void Api::Shutdown() {
  std::unique_lock lock(run_mutex_);
  shutdown_ = true;
  // stop() is lost when it comes between bind and listen, so it is repeated until Run ends.
  while (running_) {
    server_->stop();
    run_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !running_; });
  }
}

bool Api::WaitServing(std::chrono::milliseconds timeout) {
  std::unique_lock lock(run_mutex_);
  return run_cv_.wait_for(lock, timeout, [this] { return port_.load() != 0; });
}

void Api::ListDevices(const httplib::Request&, httplib::Response& res) {
  std::string body = "[";
  bool first = true;
  for (auto& device : registry_.GetConnectedList()) {
    if (!first) body += ",";
    first = false;
    body += CreateDeviceFromQYXDevice(*device).ToJson();
  }
  body += "]";
  ReplyJson(res, 200, body);
}

void Api::GetDeviceDetail(const httplib::Request& req, httplib::Response& res) {
  auto pid = ParseProductId(req.matches[1].str());
  if (!pid.ok()) {
    ReplyError(res, 400, pid.error());
    return;
  }
  const auto row = qyx::catalogue::SupportedDevices().Get(*pid);
  if (!row.found) {
    ReplyError(res, 404, "device not found");
    return;
  }
  ReplyJson(res, 200, row.value.ToJson());
}

void Api::SendCommand(const httplib::Request& req, httplib::Response& res) {
  auto body = DecodeBody<qyx::records::CommandReq>(req, res);
  if (!body) return;
  if (auto refused = CheckCommands(*body); !refused.empty()) {
    QLOG_ERROR("SendCommand Invalid Request: %s", refused.c_str());
    ReplyError(res, 400, refused);
    return;
  }
  std::optional<service::Bytes> reply;
  if (!body->Command.empty()) {
    reply = registry_.SendCommand(body->ProductID, body->SerialNumber, body->Command);
  } else if (!body->Commands.empty()) {
    reply = registry_.SendMultipleCommands(body->ProductID, body->SerialNumber, body->Commands);
  } else {
    QLOG_ERROR("SendCommand Invalid Request");
    ReplyError(res, 400, "invalid request");
    return;
  }
  if (!reply) {
    QLOG_ERROR("SendCommand Failed to send command");
    ReplyError(res, 500, "failed to send command");
    return;
  }
  qyx::records::CommandResp resp;
  resp.Resp = std::move(*reply);
  ReplyJson(res, 200, resp.ToJson());
}

void Api::KeyEvent(const httplib::Request& req, httplib::Response& res) {
  auto body = DecodeBody<qyx::records::KeyEventCommandReq>(req, res);
  if (!body) return;
  if (body->Buttons.size() > kMaxButtons) {
    const std::string refused = "at most " + std::to_string(kMaxButtons) + " buttons in one request, got " +
                                std::to_string(body->Buttons.size());
    QLOG_ERROR("KeyEvent Invalid Request: %s", refused.c_str());
    ReplyError(res, 400, refused);
    return;
  }
  const auto kind = qyx::catalogue::DeviceKindListByStrPid().Get(body->ProductID);
  const auto& handle = kind.found && kind.value == qyx::catalogue::kKindMouse ? handlers_.mouseHandleKeyEvent
                                                                               : handlers_.keyboardHandleKeyEvent;
  if (handle) handle(body->ProductID, body->SerialNumber, body->Buttons);
  ReplyOk(res);
}

void Api::KeyEventProfile(const httplib::Request& req, httplib::Response& res) {
  const std::string sn = req.matches[1].str();
  auto body = DecodeBody<qyx::records::KeyEventProfileReq>(req, res);
  if (!body) return;
  const auto& h = handlers_;
  struct Row {
    const char* type;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"KeyEventSetGamingMode", [&] { if (h.SetGamingMode) h.SetGamingMode(sn, body->DisableCmdQ, body->DisableCmdTab); }},
      {"KeyEventSetCurrentLever", [&] { if (h.SetCurrentLever) h.SetCurrentLever(sn, body->CurrentLever); }},
      {"KeyEventResetAllProfiles", [&] { if (h.ResetAllProfiles) h.ResetAllProfiles(sn); }},
      {"KeyEventSetCurrentProfile", [&] { if (h.SetCurrentProfile) h.SetCurrentProfile(sn, body->CurrentProfile); }},
      {"KeyEventSaveCurrentProfile", [&] { if (h.SaveProfileData) h.SaveProfileData(sn); }},
      {"KeyEventResetCurrentProfile", [&] { if (h.ResetCurrentProfile) h.ResetCurrentProfile(sn); }},
  };
  for (const auto& row : rows) {
    if (body->Type == row.type) {
      // Checked before anything is called: a serial no device has had makes no file and no entry.
      if (h.HasProfile && !h.HasProfile(sn)) {
        QLOG_ERROR("KeyEventProfile Device %s not found", sn.c_str());
        ReplyError(res, 404, "device not found");
        return;
      }
      row.call();
      ReplyOk(res);
      return;
    }
  }
  QLOG_ERROR("KeyEventProfile Invalid Request");
  ReplyError(res, 400, "invalid request");
}

void Api::RefreshDeviceSN(const httplib::Request& req, httplib::Response& res) {
  // The refresh exchanges with the device: it runs after the lookup has let go of the registry.
  const std::shared_ptr<service::DeviceInterface> device = registry_.FindDevice(req.matches[1].str(), req.matches[2].str());
  if (!device) {
    ReplyError(res, 404, "device not found");
    return;
  }
  device->RefreshSerialNumber();
  ReplyJson(res, 200, Dump(ordered_json{{"sn", device->GetSerialNumber()}}));
}

void Api::GetConfig(const httplib::Request& req, httplib::Response& res) {
  (void)qyx::config::ReRead();  // a failure keeps the earlier view
  res.status = 200;
  res.set_content(ConfigText(qyx::config::Get(req.matches[1].str())), kText);
}

void Api::SetConfig(const httplib::Request& req, httplib::Response& res) {
  // Depth and size are checked before anything is stored: the store never writes a file that
  // its own reader (and every other program) would refuse.
  auto object = qyx::config::ParseSettings(req.body);
  if (!object.ok()) {
    ReplyError(res, 400, object.error());
    return;
  }
  // While another program keeps config.json.lock, each write waits for it up to
  // qyx::config::kLockWait: only a few requests may wait at once, the rest are answered now.
  struct Counted {
    std::atomic<int>& count;
    const int now = ++count;
    ~Counted() { --count; }
  } writes{config_writes_};
  if (writes.now > kMaxConfigWritesWaiting && qyx::config::WaitingForAnotherProgram()) {
    ReplyError(res, 503, qyx::config::kLockedError);
    return;
  }
  const auto set = qyx::config::SetValues(*object);
  using qyx::config::SetOutcome;
  if (set.outcome == SetOutcome::kOk) {
    ReplyNull(res);
    return;
  }
  ReplyError(res, set.outcome == SetOutcome::kRefused ? 400 : set.outcome == SetOutcome::kLocked ? 503 : 500, set.error);
}

void Api::ListEvents(const httplib::Request&, httplib::Response& res) { ReplyNull(res); }

void Api::StartEvent(const httplib::Request& req, httplib::Response& res) {
  QLOG_DEBUG("StartEvent");
  auto body = DecodeBody<qyx::records::HWInfoEventReq>(req, res);
  if (!body) return;
  const auto kind = qyx::catalogue::DeviceKindListByStrPid().Get(body->ProductID);
  if (kind.found && kind.value == qyx::catalogue::kKindMouse && handlers_.mouseHandleStartHWInfoEvent) {
    handlers_.mouseHandleStartHWInfoEvent(body->ProductID, body->SerialNumber, body->Events, body->Duration);
  } else if (kind.found && kind.value == qyx::catalogue::kKindKeyboard && handlers_.keyboardHandleStartHWInfoEvent) {
    handlers_.keyboardHandleStartHWInfoEvent(body->ProductID, body->SerialNumber, body->Events, body->Duration);
  }
  ReplyNull(res);
}

void Api::StopEvent(const httplib::Request& req, httplib::Response& res) {
  auto body = DecodeBody<qyx::records::HWInfoEventReq>(req, res);
  if (!body) return;
  const auto kind = qyx::catalogue::DeviceKindListByStrPid().Get(body->ProductID);
  if (kind.found && kind.value == qyx::catalogue::kKindMouse && handlers_.mouseHandleStopHWInfoEvent) {
    handlers_.mouseHandleStopHWInfoEvent(body->ProductID, body->SerialNumber, body->Events, body->Duration);
  } else if (kind.found && kind.value == qyx::catalogue::kKindKeyboard && handlers_.keyboardHandleStopHWInfoEvent) {
    handlers_.keyboardHandleStopHWInfoEvent(body->ProductID, body->SerialNumber, body->Events, body->Duration);
  }
  ReplyNull(res);
}

namespace {
std::mutex g_instance_mutex;  // guards g_instance
std::unique_ptr<Api> g_instance;
}  // namespace

Api& Instance() {
  std::lock_guard lock(g_instance_mutex);
  if (!g_instance) {
    g_instance = std::make_unique<Api>(service::DefaultRegistry(),
                                       WithProfileRequests(WithKeyEvents(WithDisplayEvents(Handlers{}))));
  }
  return *g_instance;
}

void Init() { (void)Instance(); }

void Serve() { Instance().Run(kFirstPort); }

void Shutdown() { Instance().Shutdown(); }

}  // namespace qyx::api
