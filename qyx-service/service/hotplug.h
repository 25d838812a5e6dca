#pragma once
// The hot-plug monitor: turns the hot-plug source's arrivals and removals into opened transports
// in the registry, started input handling, and device.connected / device.disconnected posts.
// Opening, the first queries, closing, the clean-up callbacks and the posts all run outside the
// registry lock, which is taken only to swap a transport into or out of the map.
//
// The source's thread only filters and hands each arrival and removal to the lane of its device
// key (serial number + product id) on a small pool of tasks: the work of one key runs in the order
// it came (connected before disconnected), the keys side by side, so a device that is slow or
// silent while it opens holds up only itself (and one task of the pool), and arrivals settle
// together instead of one after another. A settling arrival holds no task.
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
#include "qyx/task.h"

namespace qyx::service {

enum class TransportKind { kUSB, kVorn, kBluetooth };

// Makes a new, unopened transport of a kind; null when this build has none of that kind.
using TransportFactory = std::function<std::shared_ptr<HIDDeviceInterface>(TransportKind)>;
// The transports of this build; their devices pause on `clock` between failed queries.
TransportFactory DefaultTransportFactory(utils::Clock& clock = utils::SystemClock());

// The transport text of an interface: "USB", "Bluetooth" or "Unknown".
std::string TransportText(int bus_type);

// Work by key on a bounded pool: the jobs of one key run one after another, in the order posted,
// never two at once; jobs of different keys run side by side on at most `workers` tasks of the
// task runner, which start as work comes and end when none is left. A job posted with a delay
// waits for its time in the queue (the jobs of its key after it wait too), without holding a task.
class DeviceLanes {
 public:
  static constexpr size_t kWorkers = 8;
  explicit DeviceLanes(size_t workers = kWorkers) : max_workers_(workers == 0 ? 1 : workers) {}
  ~DeviceLanes();  // runs what is left at once (Hurry) and waits for it
  DeviceLanes(const DeviceLanes&) = delete;
  DeviceLanes& operator=(const DeviceLanes&) = delete;

  void Post(const std::string& key, std::function<void()> job,
            std::chrono::steady_clock::duration delay = std::chrono::steady_clock::duration::zero());
  // The delayed jobs are due now (a stop: their waits end at once). Until the next Wait returns.
  void Hurry();
  // Waits until every job posted so far has run and the tasks have ended and are joined. Not from
  // inside a job.
  void Wait();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Job {
    std::function<void()> run;
    TimePoint due;
  };
  struct Lane {
    std::deque<Job> jobs;
    bool busy = false;  // a task runs one of its jobs
  };
  using Lanes = std::map<std::string, Lane>;
  void work();
  // Under mutex_: a lane whose next job is due and that no task runs, else end(); `wake_at` gets
  // the earliest time a held-back job falls due.
  Lanes::iterator nextLocked(TimePoint now, TimePoint& wake_at);
  // Under mutex_: starts a task when jobs are due that the idle tasks cannot all take.
  void growLocked(TimePoint now);
  void release(Lanes::iterator lane);  // the job of `lane` ended (returned or failed)

  const size_t max_workers_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  Lanes lanes_;
  bool hurry_ = false;
  size_t running_ = 0;  // tasks started and not ended
  size_t idle_ = 0;     // of those, waiting for a due job
  std::vector<std::unique_ptr<utils::Task>> tasks_;  // started here; joined once ended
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
  // The first step of a stop, which may run while the rest of the service still serves: ends the
  // pending settle waits, takes every transport out of the map and closes it and the transports
  // still opening, without the command lock, so an exchange or query waiting on one of them ends
  // at once. Arrivals after it are not opened.
  void CloseDevices();
  // Closes the devices (CloseDevices), stops the source, waits for every arrival and removal
  // handed over, then takes the command lock (which an exchange on a closed device lets go of at
  // once) and posts device.disconnected for every device that was in the map.
  void Stop();

  // The whole of one arrival or removal, on the caller's thread.
  void OnDeviceConnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  void OnDeviceDisconnected(uint16_t product_id, const std::string& serial_number, const std::string& transport);

 private:
  // The first steps of an arrival (its line, the catalogue check); true when it is to be opened.
  bool admit(uint16_t product_id, const std::string& serial_number, const std::string& transport);
  // The rest of an arrival: settle (unless `settled`), open, register, announce.
  void connect(uint16_t product_id, const std::string& serial_number, const std::string& transport, bool settled);
  // An arrival whose open failed for want of descriptors: opened again, as settled, once some are
  // free (looked at every 250 ms, without holding a task), unless the monitor stops first.
  void retryWhenDescriptorsFree(uint16_t product_id, const std::string& serial_number, const std::string& transport);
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
  std::mutex stop_mutex_;  // guards stopping_, opening_ and closed_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::set<std::shared_ptr<HIDDeviceInterface>> opening_;
  std::vector<std::shared_ptr<HIDDeviceInterface>> closed_;  // taken from the map by a stop, to announce
  DeviceLanes lanes_;  // declared last, so its tasks are joined before the members they use go
};

}  // namespace qyx::service

extern "C" {
// The process's monitor entry points (plain linkage); null texts read as empty.
void OnDeviceConnected(uint16_t product_id, const char* serial_number, const char* transport);
void OnDeviceDisconnected(uint16_t product_id, const char* serial_number, const char* transport);
}
