#pragma once
// The device service's HTTP API on the loopback interface: device list and details, command
// exchange, button assignments, key-binding profile operations, configuration and display events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qyx/config.h"
#include "qyx/records.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx-service/service/registry.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qyx::api {

inline constexpr int kFirstPort = qyx::config::kDefaultServicePort;
inline constexpr int kLastPort = 65535;

// One report is at most 64 bytes and starts with its two-byte command; POST /device/send refuses
// anything else with 400 before it reaches a device.
inline constexpr size_t kMinCommandLength = 2;
inline constexpr size_t kMaxCommandLength = 64;
// The SDKs send "commands" in batches of 20. Each report of a batch costs at least the 5 ms gap
// under the one command lock, so 32 bounds one request's hold on it to well under a second while
// leaving room above the SDKs' batches.
inline constexpr size_t kMaxCommands = 32;
// POST /device/keyevent sends one report per button under the same lock: a request with more
// buttons than the largest device has keys is refused with 400 before anything is sent.
inline constexpr size_t kMaxButtons = qyx::keyevent::kMaxDeviceKeys;

// POST /config requests that may wait at once for config.json.lock while another program keeps
// it (each at most qyx::config::kLockWait); a further one is answered 503 at once, so the lock
// can tie up only these few of the workers that serve the device routes.
inline constexpr int kMaxConfigWritesWaiting = 4;

// What one connection may cost the server. The service uses the defaults; tests shorten the times.
struct Limits {
  // A body larger than this is refused with 413 before it is read. Compressed bodies are refused
  // with 415 (never expanded).
  size_t max_body = 4u << 20;
  // Request line and headers together; a request that sends more is cut off.
  size_t max_head = 64u << 10;
  // From a request's first byte to its last: a request that trickles in slower is cut off.
  std::chrono::milliseconds arrival{5000};
  // An idle keep-alive connection is closed after this. Idle connections, and those whose request
  // head has not come whole, wait without a worker.
  std::chrono::milliseconds keep_alive{5000};
  // Requests handled at once (threads are started as needed up to this many).
  size_t max_workers = 64;
  // Connections open at once, at most (and at most half the descriptor limit: ConnectionCap).
  size_t max_connections = 1024;
  // Pending connections the kernel queues for accept (they cost no descriptor): room for a flood
  // beyond the cap, so a new client's connection attempt is queued, not dropped.
  int backlog = 4096;
};

// The connections the server keeps open at once: half the process's descriptor limit (the other
// half stays for the devices, the bus, the log and the WebSocket endpoint), at least 16, at most
// `max_connections`.
size_t ConnectionCap(size_t max_connections, uint64_t descriptor_limit);

// The modules the key-event, profile and display-event routes call. An empty function is a
// module not built in yet: the call does nothing and the route answers as for success.
struct Handlers {
  using Buttons = std::vector<qyx::records::KeyEventButton>;
  using Events = std::vector<qyx::records::HWInfoEvent>;
  using ButtonsFn = std::function<void(const std::string& product_id, const std::string& sn, const Buttons&)>;
  using EventsFn =
      std::function<void(const std::string& product_id, const std::string& sn, const Events&, int64_t duration)>;
  using SerialFn = std::function<void(const std::string& sn)>;
  using SerialValueFn = std::function<void(const std::string& sn, int64_t value)>;

  ButtonsFn keyboardHandleKeyEvent;
  ButtonsFn mouseHandleKeyEvent;
  // Whether a profile request may act on the serial (a device of this life has it, or its file
  // exists); any other serial is answered 404 and nothing is called.
  std::function<bool(const std::string& sn)> HasProfile;
  std::function<void(const std::string& sn, int64_t disable_cmd_q, int64_t disable_cmd_tab)> SetGamingMode;
  SerialValueFn SetCurrentLever;
  SerialFn ResetAllProfiles;
  SerialValueFn SetCurrentProfile;
  SerialFn SaveProfileData;
  SerialFn ResetCurrentProfile;
  EventsFn keyboardHandleStartHWInfoEvent;
  EventsFn keyboardHandleStopHWInfoEvent;
  EventsFn mouseHandleStartHWInfoEvent;
  EventsFn mouseHandleStopHWInfoEvent;
};

// The `Device` record of GET /device/list, every key always written.
struct Device {
  uint16_t PID = 0;
  uint16_t VID = 0;
  std::string Name;
  std::string SerialNumber;
  std::string DongleSN;
  std::string BusType;
  std::string DeviceType;
  bool WithBooster = false;

  std::string ToJson() const;
};
Device CreateDeviceFromQYXDevice(service::DeviceInterface& device);

class Server;  // httplib's server with a way to close a socket that never listened

class Api {
 public:
  explicit Api(service::Registry& registry, Handlers handlers = {}, Limits limits = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The port search: from first_port upward, the next port only when the address is in use, none
  // after 65535; `port` is written to config.json once a port is bound (never a port that is not
  // ours). Blocks while serving and returns when serving ends with another error, the ports run
  // out, or Shutdown is called.
  void Run(int first_port = kFirstPort);
  // Makes a running Run return (and the next Run return at once).
  void Shutdown();
  // The port being served, 0 when not serving. WaitServing waits until a port is served.
  int port() const { return port_.load(); }
  bool WaitServing(std::chrono::milliseconds timeout);

  // Route handlers (public so the route table can name them).

  void ListDevices(const httplib::Request& req, httplib::Response& res);
  void GetDeviceDetail(const httplib::Request& req, httplib::Response& res);
  void SendCommand(const httplib::Request& req, httplib::Response& res);
  void KeyEvent(const httplib::Request& req, httplib::Response& res);
  void KeyEventProfile(const httplib::Request& req, httplib::Response& res);
  void RefreshDeviceSN(const httplib::Request& req, httplib::Response& res);
  void GetConfig(const httplib::Request& req, httplib::Response& res);
  void SetConfig(const httplib::Request& req, httplib::Response& res);
  void ListEvents(const httplib::Request& req, httplib::Response& res);
  void StartEvent(const httplib::Request& req, httplib::Response& res);
  void StopEvent(const httplib::Request& req, httplib::Response& res);

 private:
  void registerRoutes();
  bool allowed(const httplib::Request& req) const;

  service::Registry& registry_;
  Handlers handlers_;
  Limits limits_;
  std::unique_ptr<Server> server_;
  std::atomic<int> port_{0};
  std::atomic<int> config_writes_{0};  // POST /config requests in their write
  std::mutex run_mutex_;  // guards the two flags below
  std::condition_variable run_cv_;
  bool shutdown_ = false;
  bool running_ = false;
};

// The process's Api (created with its routes on first use, over the default registry).
Api& Instance();
void Init();

// Start-up's blocking step and its stop (see service/startup_hooks.h).
void Serve();
void Shutdown();

}  // namespace qyx::api
