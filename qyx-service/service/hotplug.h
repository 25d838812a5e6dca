#pragma once
// The hot-plug monitor: turns the hot-plug source's arrivals and removals into opened transports
// in the registry, started input handling, and device.connected / device.disconnected posts.
// Opening, the first queries, closing, the clean-up callbacks and the posts all run outside the
// registry lock, which is taken only to swap a transport into or out of the map.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hotplug/hotplug_source.h"
#include "qyx-service/service/registry.h"

namespace qyx::service {

enum class TransportKind { kUSB, kVorn, kBluetooth };

// Makes a new, unopened transport of a kind; null when this build has none of that kind.
using TransportFactory = std::function<std::shared_ptr<HIDDeviceInterface>(TransportKind)>;
// The transports of this build; their devices pause on `clock` between failed queries.
TransportFactory DefaultTransportFactory(utils::Clock& clock = utils::SystemClock());

// The transport text of an interface: "USB", "Bluetooth" or "Unknown".
std::string TransportText(int bus_type);

class Monitor {
 public:
  struct Options {
    std::chrono::milliseconds settle{1000};  // wait after an arrival before opening
    TransportFactory factory = DefaultTransportFactory();
    // Posts one notification (name, message); PostNotification when empty.
    std::function<void(const std::string&, const std::string&)> post;
    // Unloads a serial number's key-binding profile once no link of it is left.
    std::function<void(const std::string&)> unload_profile;
  };

  Monitor(Registry& registry, Options options);
  ~Monitor();  // stops the source
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the source; its callbacks run OnDeviceConnected / OnDeviceDisconnected.
  qyx::Status StartMonitor(std::unique_ptr<platform::hotplug::Source> source);
  // Stops the source (a pending settle wait ends at once), closes every transport and posts
  // device.disconnected for each of their devices.
  void Stop();

  void OnDeviceConnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  void OnDeviceDisconnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);

 private:
  void post(const std::string& name, const std::string& message);
  bool settle();  // false when stopping
  bool stopping();

  Registry& registry_;
  Options options_;
  std::mutex source_mutex_;  // guards source_
  std::unique_ptr<platform::hotplug::Source> source_;
  std::mutex stop_mutex_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace qyx::service

extern "C" {
// The process's monitor entry points (plain linkage); null texts read as empty.
void OnDeviceConnected(uint16_t product_id, const char* serial_number, const char* transport);
void OnDeviceDisconnected(uint16_t product_id, const char* serial_number, const char* transport);
}
