#include "qyx-service/service/hotplug.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx-service/service/bluetooth.h"
#include "qyx-service/service/bluetooth_links.h"
#include "qyx-service/service/notification.h"
#include "qyx-service/service/usb.h"
#include "qyx-service/service/vorn.h"

namespace qyx::service {
namespace {

constexpr uint16_t kConsumerUsagePage = 0x0C;
constexpr uint16_t kConsumerControlUsage = 0x01;

struct BusRow {
  int bus_type;
  const char* text;
};
constexpr BusRow kBusTexts[] = {{1, "USB"}, {2, "Bluetooth"}};

struct TransportRow {
  const char* transport_text;
  TransportKind kind;
};
constexpr TransportRow kTransportByText[] = {{"USB", TransportKind::kUSB}, {"Bluetooth", TransportKind::kBluetooth}};

std::optional<TransportKind> ChooseTransport(const qyx::catalogue::VeskDevice& row, const std::string& transport) {
  if (row.ConnectionType == qyx::catalogue::kConnectionVorn) return TransportKind::kVorn;
  for (const auto& r : kTransportByText)
    if (transport == r.transport_text) return r.kind;
  return std::nullopt;
}

using Transports = std::vector<std::shared_ptr<HIDDeviceInterface>>;

// An open takes a handful of descriptors (the enumeration, two nodes, their wake-ups).
constexpr size_t kDescriptorHeadroom = 16;
constexpr std::chrono::milliseconds kDescriptorRetry{250};

// Whether this process is out of descriptors (EMFILE, or the system ENFILE): fewer than the
// headroom can be made now.
bool DescriptorsShort() {
  std::vector<int> probes;
  bool short_of = false;
  while (probes.size() < kDescriptorHeadroom) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      short_of = errno == EMFILE || errno == ENFILE;
      break;
    }
    probes.push_back(fd);
  }
  for (const int fd : probes) ::close(fd);
  return short_of;
}

}  // namespace

std::string TransportText(int bus_type) {
  for (const auto& row : kBusTexts)
    if (row.bus_type == bus_type) return row.text;
  return "Unknown";
}

TransportFactory DefaultTransportFactory(utils::Clock& clock) {
  return [&clock](TransportKind kind) -> std::shared_ptr<HIDDeviceInterface> {
    if (kind == TransportKind::kUSB) return std::make_shared<USBHIDDevice>(clock);
    if (kind == TransportKind::kVorn) return std::make_shared<VornHIDDevice>(clock);
    if (kind == TransportKind::kBluetooth) return MakeBluetoothTransport(clock);
    return nullptr;
  };
}

DeviceLanes::~DeviceLanes() {
  Hurry();
  Wait();
}

void DeviceLanes::Post(const std::string& key, std::function<void()> job, std::chrono::steady_clock::duration delay) {
  std::vector<std::unique_ptr<utils::Task>> ended;
  {
    std::lock_guard lock(mutex_);
    // Tasks that have ended are joined here, outside the lock, so they do not pile up.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    const TimePoint now = std::chrono::steady_clock::now();
    lanes_[key].jobs.push_back({std::move(job), now + delay});
    growLocked(now);
  }
  changed_.notify_all();
}

void DeviceLanes::Hurry() {
  {
    std::lock_guard lock(mutex_);
    hurry_ = true;
    growLocked(std::chrono::steady_clock::now());
  }
  changed_.notify_all();
}

void DeviceLanes::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return lanes_.empty() && running_ == 0; });
  hurry_ = false;
  std::vector<std::unique_ptr<utils::Task>> ended = std::move(tasks_);
  tasks_.clear();
  lock.unlock();
  // `ended` is joined here (each has returned or is returning).
}

DeviceLanes::Lanes::iterator DeviceLanes::nextLocked(TimePoint now, TimePoint& wake_at) {
  wake_at = TimePoint::max();
  for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
    Lane& lane = it->second;
    if (lane.busy || lane.jobs.empty()) continue;
    const TimePoint due = hurry_ ? now : lane.jobs.front().due;
    if (due <= now) return it;
    wake_at = std::min(wake_at, due);
  }
  return lanes_.end();
}

void DeviceLanes::growLocked(TimePoint now) {
  if (running_ >= max_workers_) return;
  size_t due = 0;
  for (const auto& [key, lane] : lanes_) {
    if (!lane.busy && !lane.jobs.empty() && (hurry_ || lane.jobs.front().due <= now)) ++due;
  }
  // An idle task waits for the first held-back job, takes it when it falls due and grows the pool
  // again from there; so while nothing is due one idle task is enough (the busy ones may stay
  // busy for long: a device that never answers).
  if (due > idle_ || (idle_ == 0 && !lanes_.empty())) {
    ++running_;
    tasks_.push_back(utils::RunTaskSafe("arrival", [this] { work(); }));
  }
}

void DeviceLanes::release(Lanes::iterator lane) {
  {
    std::lock_guard lock(mutex_);
    lane->second.busy = false;
    if (lane->second.jobs.empty()) lanes_.erase(lane);
  }
  changed_.notify_all();
}

void DeviceLanes::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const TimePoint now = std::chrono::steady_clock::now();
    TimePoint wake_at;
    const auto lane = nextLocked(now, wake_at);
    if (lane != lanes_.end()) {
      std::function<void()> job = std::move(lane->second.jobs.front().run);
      lane->second.jobs.pop_front();
      lane->second.busy = true;
      growLocked(now);
      lock.unlock();
      {
        // Also when the job fails: the runner logs it and starts this task again.
        struct Release {
          DeviceLanes& lanes;
          Lanes::iterator lane;
          ~Release() { lanes.release(lane); }
        } release{*this, lane};
        job();
      }
      lock.lock();
      continue;
    }
    if (lanes_.empty()) {
      --running_;
      changed_.notify_all();
      return;
    }
    ++idle_;
    if (wake_at == TimePoint::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake_at);
    }
    --idle_;
  }
}

Monitor::Monitor(Registry& registry, Options options) : registry_(registry), options_(std::move(options)) {}

Monitor::~Monitor() { Stop(); }

qyx::Status Monitor::StartMonitor(std::unique_ptr<platform::hotplug::Source> source) {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = false;
  }
  auto matches = [](const platform::hotplug::HidInterface& i) {
    return i.vendor_id == qyx::catalogue::kVendorID && i.usage_page == kConsumerUsagePage &&
           i.usage == kConsumerControlUsage;
  };
  auto status = source->Start(
      [this, matches](const platform::hotplug::HidInterface& i) {
        if (!matches(i)) return;
        const std::string transport = TransportText(i.bus_type);
        if (!admit(i.product_id, i.serial_number, transport)) return;
        // The settle wait is the job's delay: it holds no task of the pool.
        lanes_.Post(
            DeviceKey(i.serial_number, i.product_id),
            [this, pid = i.product_id, sn = i.serial_number, transport] { connect(pid, sn, transport, true); },
            options_.settle);
      },
      [this, matches](const platform::hotplug::HidInterface& i) {
        if (!matches(i)) return;
        lanes_.Post(DeviceKey(i.serial_number, i.product_id),
                    [this, pid = i.product_id, sn = i.serial_number, transport = TransportText(i.bus_type)] {
                      OnDeviceDisconnected(pid, sn, transport);
                    });
      });
  if (!status.ok()) return status;
  std::puts("Start monitoring");
  std::fflush(stdout);
  std::lock_guard lock(source_mutex_);
  source_ = std::move(source);
  return {};
}

void Monitor::CloseDevices() {
  Transports opening;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    opening.assign(opening_.begin(), opening_.end());
  }
  stop_cv_.notify_all();
  lanes_.Hurry();  // the settle waits end; those arrivals see the stop and open nothing
  Transports registered;
  {
    RegistryLock lock = registry_.Lock();
    registered = registry_.TakeAll(lock);
  }
  // Without the command lock: an exchange waiting for a reply (a device that never answers holds
  // the lock for a whole reply time-out) ends at once when its device closes, and a device still
  // answering its first queries (or never answering) is not waited out. The closes run side by
  // side all the same, each ends at once.
  {
    std::vector<std::jthread> closers;
    for (auto& transport : opening) closers.emplace_back([transport] { transport->Close(); });
    for (auto& transport : registered) closers.emplace_back([transport] { transport->Close(); });
  }
  std::lock_guard lock(stop_mutex_);
  closed_.insert(closed_.end(), registered.begin(), registered.end());
}

void Monitor::Stop() {
  CloseDevices();
  std::unique_ptr<platform::hotplug::Source> source;
  {
    std::lock_guard lock(source_mutex_);
    source = std::move(source_);
  }
  if (source) source->Stop();
  lanes_.Wait();
  Transports closed;
  {
    std::lock_guard lock(stop_mutex_);
    closed.swap(closed_);
  }
  if (closed.empty()) return;
  {
    // Any exchange that was running on them has failed by now and lets go of the lock.
    std::lock_guard command(registry_.commandLock());
    for (auto& transport : closed) transport->Close();
  }
  // The next life announces the devices still attached again.
  for (auto& transport : closed)
    for (auto& device : transport->GetDevices()) post(kDeviceDisconnected, DeviceMessage(*device));
  // `closed` is released here, outside the locks: a device joins its reader when destroyed.
}

bool Monitor::stopping() {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

bool Monitor::beginOpening(const std::shared_ptr<HIDDeviceInterface>& transport) {
  std::lock_guard lock(stop_mutex_);
  if (stopping_) return false;
  opening_.insert(transport);
  return true;
}

void Monitor::endOpening(const std::shared_ptr<HIDDeviceInterface>& transport) {
  std::lock_guard lock(stop_mutex_);
  opening_.erase(transport);
}

bool Monitor::settle() {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, options_.settle, [this] { return stopping_; });
}

void Monitor::post(const std::string& name, const std::string& message) {
  if (options_.post) {
    QLOG_INFO("Post notification %s", name.c_str());
    options_.post(name, message);
  } else {
    PostNotification(name.c_str(), message.c_str());
  }
}

void Monitor::OnDeviceConnected(uint16_t product_id, const std::string& serial_number, const std::string& transport) {
  if (admit(product_id, serial_number, transport)) connect(product_id, serial_number, transport, false);
}

bool Monitor::admit(uint16_t product_id, const std::string& serial_number, const std::string& transport) {
  QLOG_DEBUG("HIDDevice %s %04x %s connected", serial_number.c_str(), unsigned{product_id}, transport.c_str());
  if (!qyx::catalogue::SupportedDevices().Get(product_id).found) {
    QLOG_DEBUG("Unsupported HIDDevice %s %04x", serial_number.c_str(), unsigned{product_id});
    return false;
  }
  return true;
}

void Monitor::connect(uint16_t product_id, const std::string& serial_number, const std::string& transport,
                      bool settled) {
  const char* sn = serial_number.c_str();
  const unsigned pid = product_id;
  const auto row = qyx::catalogue::SupportedDevices().Get(product_id);
  if (settled ? stopping() : !settle()) return;

  struct Done {
    const char* sn;
    unsigned pid;
    const char* transport;
    ~Done() { QLOG_INFO("HIDDevice %s %04x %s connected done (unlock)", sn, pid, transport); }
  } done{sn, pid, transport.c_str()};

  const auto kind = ChooseTransport(row.value, transport);
  if (!kind) {
    QLOG_ERROR("Unsupported bus type: %s", transport.c_str());
    return;
  }
  QLOG_DEBUG("Open HIDDevice %s %04x %s", sn, pid, transport.c_str());
  auto opened = options_.factory(*kind);
  if (!opened) {
    QLOG_ERROR("Failed to open HIDDevice %s: %s", sn, "no transport of this kind in this build");
    return;
  }
  // Opening asks the device for its booster and serial number: no lock of the registry is held,
  // so a slow or silent device holds up nothing but its own arrival.
  if (!beginOpening(opened)) return;
  const qyx::Status status = opened->Open(product_id, serial_number);
  endOpening(opened);
  if (!status.ok()) {
    QLOG_ERROR("Failed to open HIDDevice %s: %s", sn, status.error().c_str());
    opened->Close();
    // Without descriptors the device could not be opened, though it is there: it is opened again
    // once some are free, or it would stay unlisted until plugged again.
    if (DescriptorsShort()) retryWhenDescriptorsFree(product_id, serial_number, transport);
    return;
  }
  const std::string key = DeviceKey(serial_number, product_id);
  QLOG_DEBUG("OnDeviceConnected: Removing old device: %s", key.c_str());
  std::shared_ptr<HIDDeviceInterface> old;
  {
    RegistryLock lock = registry_.Lock();
    // A stop that emptied the map while this device opened keeps it out of the map.
    if (stopping()) {
      lock.unlock();
      opened->Close();
      return;
    }
    old = registry_.Take(lock, key);
    registry_.Put(lock, key, opened);
  }
  if (old) {
    std::lock_guard command(registry_.commandLock());
    old->Close();
  }
  const EventHandler handler = registry_.eventHandler();
  for (auto& device : opened->GetDevices()) {
    device->StartEventHandler(handler);
    QLOG_DEBUG("VESKDevice %s %04x %s connected", device->GetSerialNumber().c_str(), unsigned{device->GetProductID()},
               device->GetConnectionType().c_str());
    post(kDeviceConnected, DeviceMessage(*device));
  }
}

void Monitor::retryWhenDescriptorsFree(uint16_t product_id, const std::string& serial_number,
                                       const std::string& transport) {
  lanes_.Post(
      DeviceKey(serial_number, product_id),
      [this, product_id, serial_number, transport] {
        if (stopping()) return;
        if (DescriptorsShort()) {
          retryWhenDescriptorsFree(product_id, serial_number, transport);
        } else {
          connect(product_id, serial_number, transport, true);
        }
      },
      kDescriptorRetry);
}

void Monitor::OnDeviceDisconnected(uint16_t product_id, const std::string& serial_number,
                                   const std::string& transport) {
  const char* sn = serial_number.c_str();
  const unsigned pid = product_id;
  struct Done {
    const char* sn;
    unsigned pid;
    const char* transport;
    ~Done() { QLOG_DEBUG("HIDDevice %s %04x %s disconnected done (unlock)", sn, pid, transport); }
  } done{sn, pid, transport.c_str()};

  QLOG_DEBUG("HIDDevice %s %04x %s disconnected", sn, pid, transport.c_str());
  const std::string key = DeviceKey(serial_number, product_id);
  QLOG_DEBUG("OnDeviceDisconnected: Removing device: %s", key.c_str());
  std::shared_ptr<HIDDeviceInterface> closed;
  {
    RegistryLock lock = registry_.Lock();
    closed = registry_.Take(lock, key);
  }
  if (!closed) {
    QLOG_DEBUG("HIDDevice %s %04x %s NotFound", sn, pid, transport.c_str());
    return;
  }
  {
    std::lock_guard command(registry_.commandLock());
    closed->Close();
  }
  const TimerCleanup keyboard_cleanup = registry_.keyboardCleanup();
  const TimerCleanup mouse_cleanup = registry_.mouseCleanup();
  for (auto& device : closed->GetDevices()) {
    const uint16_t device_pid = device->GetProductID();
    const std::string device_sn = device->GetSerialNumber();
    const std::string message = DeviceMessage(*device);
    const auto kind = qyx::catalogue::DeviceKindList().Get(device_pid);
    if (kind.found && kind.value == qyx::catalogue::kKindKeyboard) {
      if (keyboard_cleanup) keyboard_cleanup(device_sn);
    } else if (mouse_cleanup) {
      mouse_cleanup(device_sn);
    }
    QLOG_DEBUG("VESKDevice %s %04x %s closed", device_sn.c_str(), unsigned{device_pid},
               device->GetConnectionType().c_str());
    post(kDeviceDisconnected, message);
    bool linked_elsewhere = false;
    {
      RegistryLock lock = registry_.Lock();
      linked_elsewhere = registry_.isDeviceExist(lock, device_sn);
    }
    if (!linked_elsewhere && options_.unload_profile) options_.unload_profile(device_sn);
  }
}

namespace {

std::mutex g_monitor_mutex;  // guards g_monitor
std::shared_ptr<Monitor> g_monitor;

std::shared_ptr<Monitor> CurrentMonitor() {
  std::lock_guard lock(g_monitor_mutex);
  if (!g_monitor) {
    Monitor::Options options;
    options.unload_profile = keyevent::UnLoadProfileData;  // the last link of a serial went away
    g_monitor = std::make_shared<Monitor>(DefaultRegistry(), std::move(options));
  }
  return g_monitor;
}

}  // namespace

void Start(EventHandler handler, TimerCleanup keyboard_cleanup, TimerCleanup mouse_cleanup,
           const Backends& backends) {
  Stop();
  DefaultRegistry().SetCallbacks(std::move(handler), std::move(keyboard_cleanup), std::move(mouse_cleanup));
  auto central = backends.bluetooth ? backends.bluetooth() : nullptr;
  bluetooth::SetDefaultCentral(central);
  auto monitor = CurrentMonitor();
  if (!backends.hotplug) {
    QLOG_ERROR("Failed to start the hot-plug monitor: %s", "no hot-plug source");
    return;
  }
  // A Bluetooth peripheral's link going and coming counts as its node being unplugged and plugged.
  if (auto status = monitor->StartMonitor(WithBluetoothLinks(backends.hotplug(), central, DefaultRegistry()));
      !status.ok()) {
    QLOG_ERROR("Failed to start the hot-plug monitor: %s", status.error().c_str());
  }
}

void CloseDevices() {
  std::shared_ptr<Monitor> monitor;
  {
    std::lock_guard lock(g_monitor_mutex);
    monitor = g_monitor;
  }
  if (monitor) monitor->CloseDevices();
}

void Stop() {
  std::shared_ptr<Monitor> monitor;
  {
    std::lock_guard lock(g_monitor_mutex);
    monitor = std::move(g_monitor);
  }
  if (monitor) monitor->Stop();
}

}  // namespace qyx::service

extern "C" void OnDeviceConnected(uint16_t product_id, const char* serial_number, const char* transport) {
  qyx::service::CurrentMonitor()->OnDeviceConnected(product_id, serial_number ? serial_number : "",
                                               transport ? transport : "");
}

extern "C" void OnDeviceDisconnected(uint16_t product_id, const char* serial_number, const char* transport) {
  qyx::service::CurrentMonitor()->OnDeviceDisconnected(product_id, serial_number ? serial_number : "",
                                                  transport ? transport : "");
}
