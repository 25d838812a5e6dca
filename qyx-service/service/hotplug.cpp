#include "qyx-service/service/hotplug.h"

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
        if (matches(i)) OnDeviceConnected(i.product_id, i.serial_number, TransportText(i.bus_type));
      },
      [this, matches](const platform::hotplug::HidInterface& i) {
        if (matches(i)) OnDeviceDisconnected(i.product_id, i.serial_number, TransportText(i.bus_type));
      });
  if (!status.ok()) return status;
  std::puts("Start monitoring");
  std::fflush(stdout);
  std::lock_guard lock(source_mutex_);
  source_ = std::move(source);
  return {};
}

void Monitor::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  std::unique_ptr<platform::hotplug::Source> source;
  {
    std::lock_guard lock(source_mutex_);
    source = std::move(source_);
  }
  if (source) source->Stop();
  Transports closed;
  {
    RegistryLock lock = registry_.Lock();
    closed = registry_.TakeAll(lock);
  }
  if (closed.empty()) return;
  {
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
  const char* sn = serial_number.c_str();
  const unsigned pid = product_id;
  QLOG_DEBUG("HIDDevice %s %04x %s connected", sn, pid, transport.c_str());
  const auto row = qyx::catalogue::SupportedDevices().Get(product_id);
  if (!row.found) {
    QLOG_DEBUG("Unsupported HIDDevice %s %04x", sn, pid);
    return;
  }
  if (!settle()) return;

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
  if (auto status = opened->Open(product_id, serial_number); !status.ok()) {
    QLOG_ERROR("Failed to open HIDDevice %s: %s", sn, status.error().c_str());
    opened->Close();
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
