#pragma once
// The hot-plug monitor: turns the hot-plug source's arrivals and removals into opened transports
// in the registry, started input handling, and device.connected / device.disconnected posts.
// Opening, the first queries, closing, the clean-up callbacks and the posts all run outside the
// registry lock, which is taken only to swap a transport into or out of the map.
//
// The source's thread only filters and hands each arrival and removal to the task of its device
// key (serial number + product id): the work of one key runs in the order it came (connected
// before disconnected), the keys side by side, so a device that is slow or silent while it opens
// holds up only itself, and arrivals settle together instead of one after another.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hotplug/hotplug_source.h"
#include "qyx-service/service/registry.h"
#include "qyx-service/utils/task.h"

namespace qyx::service {

enum class TransportKind { kUSB, kVorn, kBluetooth };

// Makes a new, unopened transport of a kind; null when this build has none of that kind.
using TransportFactory = std::function<std::shared_ptr<HIDDeviceInterface>(TransportKind)>;
// The transports of this build; their devices pause on `clock` between failed queries.
TransportFactory DefaultTransportFactory(utils::Clock& clock = utils::SystemClock());

// The transport text of an interface: "USB", "Bluetooth" or "Unknown".
std::string TransportText(int bus_type);

// Work by key: the jobs of one key run one after another, in the order posted, on a task of that
// key's own; jobs of different keys run side by side. A key's task ends when its queue is empty
// and is joined by a later Post or by Wait.
class DeviceLanes {
 public:
  DeviceLanes() = default;
  ~DeviceLanes() { Wait(); }
  DeviceLanes(const DeviceLanes&) = delete;
  DeviceLanes& operator=(const DeviceLanes&) = delete;

  void Post(const std::string& key, std::function<void()> job);
  // Waits until every job posted so far has run and its task is joined. Not from inside a job.
  void Wait();

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    std::unique_ptr<utils::Task> task;
  };
  void run(const std::string& key);

  std::mutex mutex_;  // guards lanes_ and ended_
  std::condition_variable idle_;  // lanes_ became empty
  std::map<std::string, Lane> lanes_;
  std::vector<std::unique_ptr<utils::Task>> ended_;  // tasks whose lane ran dry, to be joined
};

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

  // Starts the source; each arrival and removal it reports runs as OnDeviceConnected /
  // OnDeviceDisconnected on the task of its device key (above).
  qyx::Status StartMonitor(std::unique_ptr<platform::hotplug::Source> source);
  // Stops the source, ends pending settle waits and closes the transports still opening (their
  // queries then end at once), waits for every arrival and removal handed over, then closes every
  // transport and posts device.disconnected for each of their devices.
  void Stop();

  // The whole of one arrival or removal, on the caller's thread.
  void OnDeviceConnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  void OnDeviceDisconnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);

 private:
  // The first steps of an arrival (its line, the catalogue check); true when it is to be opened.
  bool admit(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  // The rest of an arrival: settle, open, register, announce.
  void connect(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  void post(const std::string& name, const std::string& message);
  bool settle();  // false when stopping
  bool stopping();
  // Marks a transport as opening, so a stop can close it; false when stopping.
  bool beginOpening(const std::shared_ptr<HIDDeviceInterface>& transport);
  void endOpening(const std::shared_ptr<HIDDeviceInterface>& transport);

  Registry& registry_;
  Options options_;
  std::mutex source_mutex_;  // guards source_
  std::unique_ptr<platform::hotplug::Source> source_;
  std::mutex stop_mutex_;  // guards stopping_ and opening_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::set<std::shared_ptr<HIDDeviceInterface>> opening_;
  DeviceLanes lanes_;  // declared last, so its tasks are joined before the members they use go
};

}  // namespace qyx::service

extern "C" {
// The process's monitor entry points (plain linkage); null texts read as empty.
void OnDeviceConnected(uint16_t product_id, const char* serial_number, const char* transport);
void OnDeviceDisconnected(uint16_t product_id, const char* serial_number, const char* transport);
}
