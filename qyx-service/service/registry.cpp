/*
 * Finds devices by walking the transports in the map and runs command exchanges with them.
 * FindDevice and both exchanges copy the device handles under the registry lock and match after
 * letting it go; the exchanges then queue on the command lock. Put, Take and TakeAll only move
 * transports in and out of the map, so closing them is the caller's job. The callbacks have a
 * mutex of their own, apart from that lock order.
 */
#include "qyx-service/service/registry.h"

#include <string_view>

#include "qyx/catalogue.h"
#include "qyx/logger.h"

namespace qyx::service {
namespace {

struct PriorityRow {
  std::string_view connection_type;
  int priority;
};
constexpr PriorityRow kConnectionPriority[] = {
    {qyx::catalogue::kConnectionUSB, 1},
    {qyx::catalogue::kConnectionBluetooth, 2},
    {qyx::catalogue::kConnectionVorn, 3},
    {qyx::catalogue::kConnectionWireless, 3},
};
constexpr int kOtherPriority = 4;

// A lower number wins in GetConnectedList. A type that is not in the table gets 4 and so ranks
// behind every listed one.
int PriorityOf(const std::string& connection_type) {
  for (const auto& row : kConnectionPriority)
    if (row.connection_type == connection_type) return row.priority;
  return kOtherPriority;
}

// Splits read errors for SendMultipleCommands: these two end its read loop, any other kind uses up
// one attempt and is tried again.
bool IsFinalReadFailure(qyx::ErrorKind kind) {
  return kind == qyx::ErrorKind::kTimeout || kind == qyx::ErrorKind::kClosed;
}

// The product id is compared as decimal text: 0x0010 matches "16", not "0010". The serial number
// is asked for first, so even a device with another product id may refresh an empty one here.
bool Matches(DeviceInterface& device, const std::string& product_id, const std::string& serial_number) {
  return device.GetSerialNumber() == serial_number && std::to_string(device.GetProductID()) == product_id;
}

}  // namespace

// Serial number "AB" with product id 0x0010 gives "AB16". Find, Put and Take compare the whole
// text, so each caller has to build its key the same way.
std::string DeviceKey(const std::string& serial_number, uint16_t product_id) {
  return serial_number + std::to_string(product_id);
}

// Built on the first call, which the language makes thread-safe for a local static; later calls
// return the same object.
Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

void Registry::SetCallbacks(EventHandler handler, TimerCleanup keyboard_cleanup, TimerCleanup mouse_cleanup) {
  std::lock_guard lock(callbacks_mutex_);
  event_handler_ = std::move(handler);
  keyboard_cleanup_ = std::move(keyboard_cleanup);
  mouse_cleanup_ = std::move(mouse_cleanup);
}

// Returns a copy, so the caller runs the handler after callbacks_mutex_ is released and a slow
// handler does not block SetCallbacks. The two clean-up getters work the same way.
EventHandler Registry::eventHandler() const {
  std::lock_guard lock(callbacks_mutex_);
  return event_handler_;
}

TimerCleanup Registry::keyboardCleanup() const {
  std::lock_guard lock(callbacks_mutex_);
  return keyboard_cleanup_;
}

TimerCleanup Registry::mouseCleanup() const {
  std::lock_guard lock(callbacks_mutex_);
  return mouse_cleanup_;
}

RegistryLock Registry::Lock() { return RegistryLock(registry_mutex_); }

// The walk follows the map's key order, which decides the "first" match in every lookup.
// GetDevices returns its vector by value, so the moves empty that temporary and not the
// transport's own list.
std::vector<std::shared_ptr<DeviceInterface>> Registry::devicesLocked() {
  std::vector<std::shared_ptr<DeviceInterface>> out;
  for (auto& [key, transport] : devices_)
    for (auto& device : transport->GetDevices()) out.push_back(std::move(device));
  return out;
}

// The lock ends on return, but the shared handles keep each device object alive even if its
// transport is taken out meanwhile; calls on a device closed that way then fail with an error.
std::vector<std::shared_ptr<DeviceInterface>> Registry::snapshot() {
  RegistryLock registry = Lock();
  return devicesLocked();
}

// Stops at the first match, so later devices are not asked for anything. Null means no match.
std::shared_ptr<DeviceInterface> Registry::search(const std::vector<std::shared_ptr<DeviceInterface>>& devices,
                                                  const std::string& product_id, const std::string& serial_number,
                                                  bool log_each) {
  for (const auto& device : devices) {
    if (log_each) {
      QLOG_DEBUG("Device: %s %u", device->GetSerialNumber().c_str(), unsigned{device->GetProductID()});
      QLOG_DEBUG("Target: %s %s", serial_number.c_str(), product_id.c_str());
    }
    if (Matches(*device, product_id, serial_number)) return device;
  }
  return nullptr;
}

std::shared_ptr<DeviceInterface> Registry::GetDevice(const RegistryLock&, const std::string& product_id,
                                                     const std::string& serial_number) {
  return search(devicesLocked(), product_id, serial_number, false);
}

// Unlike GetDevice, matching happens after the registry lock is released, so refreshing a serial
// number does not hold up other lookups.
std::shared_ptr<DeviceInterface> Registry::FindDevice(const std::string& product_id,
                                                      const std::string& serial_number) {
  return search(snapshot(), product_id, serial_number, false);
}

bool Registry::isDeviceExist(const RegistryLock&, const std::string& serial_number) {
  for (auto& [key, transport] : devices_)
    for (auto& device : transport->GetDevices())
      if (device->CurrentSerialNumber() == serial_number) return true;
  return false;
}

bool Registry::isIdentifierInUse(const RegistryLock&, const std::string& identifier) {
  // Without this, an empty identifier would match any device whose own identifier is empty.
  if (identifier.empty()) return false;
  for (auto& [key, transport] : devices_)
    for (auto& device : transport->GetDevices())
      if (device->GetIdentifier() == identifier) return true;
  return false;
}

std::optional<Bytes> Registry::SendCommand(const std::string& product_id, const std::string& serial_number,
                                           const Bytes& command) {
  // The device handle outlives the command lock, so a transport's reader is never joined under it.
  const std::shared_ptr<DeviceInterface> device = search(snapshot(), product_id, serial_number, true);
  if (!device) {
    QLOG_ERROR("Device not found: %s %s", serial_number.c_str(), product_id.c_str());
    return std::nullopt;
  }
  std::unique_lock<FifoMutex> command_lock(command_mutex_);
  QLOG_DEBUG("Send command to %s %s", serial_number.c_str(), product_id.c_str());
  auto reply = device->WriteAndRead(command, kReportLength);
  if (!reply.ok()) {
    QLOG_ERROR("Failed to read data: %s", reply.error().c_str());
    return std::nullopt;
  }
  const Bytes& data = *reply;
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xAA) {
    QLOG_ERROR("Failed to read data: 0xff 0xaa");
    return std::nullopt;
  }
  // The first two bytes must echo the command: after 0x51 0x35 a reply starting 0x51 0x36 is
  // dropped, as is a one-byte reply. A command shorter than two bytes is still sent but yields no
  // reply.
  if (data.size() >= 2 && command.size() >= 2 && data[0] == command[0] && data[1] == command[1]) {
    return std::move(*reply);
  }
  return std::nullopt;
}

std::optional<Bytes> Registry::SendMultipleCommands(const std::string& product_id, const std::string& serial_number,
                                                    const std::vector<Bytes>& commands) {
  const std::shared_ptr<DeviceInterface> device = search(snapshot(), product_id, serial_number, false);
  if (!device) {
    QLOG_ERROR("Device not found: %s %s", serial_number.c_str(), product_id.c_str());
    return std::nullopt;
  }
  // Declared after the device handle, so it is released before the handle is dropped, as in
  // SendCommand.
  std::unique_lock<FifoMutex> command_lock(command_mutex_);
  QLOG_DEBUG("Send multiple command to %s %s, amount: %d", serial_number.c_str(), product_id.c_str(),
             static_cast<int>(commands.size()));
  // Held over all the writes and reads, because Write and Read do not take the exchange lock
  // themselves as WriteAndRead does on USB; otherwise another exchange on the same interface could
  // slip between them.
  auto exchange_lock = device->LockExchange();
  // Replies left from earlier exchanges would otherwise be read as this batch's reply.
  device->DiscardPendingReplies();
  for (const auto& report : commands) {
    // A failed write other than a closed device is logged and the batch carries on with the next
    // report.
    if (auto status = device->Write(report); !status.ok()) {
      QLOG_ERROR("Failed to write data on multiple command: %s", status.error().c_str());
      // A closed device takes no more reports and gives no reply.
      if (status.errorKind() == qyx::ErrorKind::kClosed) return std::nullopt;
    }
    // Also runs after the last report and after a failed write: three reports put at least 15 ms
    // before the first read.
    clock_.SleepFor(kMultipleCommandGap);
  }
  for (int attempt = 1; attempt <= kMultipleCommandReads; ++attempt) {
    QLOG_DEBUG("Read multiple command response on %s %s, count %d", serial_number.c_str(), product_id.c_str(),
               attempt);
    auto reply = device->Read(kReportLength);
    if (!reply.ok()) {
      QLOG_ERROR("Failed to read data on multiple command response: %s", reply.error().c_str());
      // A read that waited its whole time-out met a silent device, and a closed one never answers:
      // more reads would only hold the command lock (and every other device) for nothing.
      if (IsFinalReadFailure(reply.errorKind())) return std::nullopt;
      continue;
    }
    // A read without bytes (a Bluetooth read path) is no reply.
    if (reply->empty()) return std::nullopt;
    return std::move(*reply);
  }
  return std::nullopt;
}

// Keeps the best-ranked device for each model, in order of model code and not of arrival.
std::vector<std::shared_ptr<DeviceInterface>> Registry::GetConnectedList() {
  std::map<std::string, devicePriority> by_model;
  for (auto& device : snapshot()) {
    const std::string model = qyx::catalogue::DeviceModelList().Get(device->GetProductID()).value;
    const int priority = PriorityOf(device->GetConnectionType());
    auto it = by_model.find(model);
    // Strictly less, so on a tie the device met first stays. For one model met as Bluetooth (2),
    // USB (1), then Vorn (3), the USB device replaces the first and the last is ignored.
    if (it == by_model.end() || priority < it->second.priority) by_model[model] = {device, priority};
  }
  std::vector<std::shared_ptr<DeviceInterface>> out;
  out.reserve(by_model.size());
  for (auto& [model, entry] : by_model) {
    // GetSerialNumber refreshes an empty serial number before answering.
    (void)entry.device->GetSerialNumber();
    out.push_back(entry.device);
  }
  return out;
}

std::shared_ptr<HIDDeviceInterface> Registry::Find(const RegistryLock&, const std::string& key) {
  auto it = devices_.find(key);
  return it == devices_.end() ? nullptr : it->second;
}

// Replaces an entry already under the key and drops its reference while the registry lock is held,
// so a caller that must close the old transport takes it out first.
void Registry::Put(const RegistryLock&, const std::string& key, std::shared_ptr<HIDDeviceInterface> transport) {
  devices_[key] = std::move(transport);
}

// Moves ownership to the caller, who can then close the transport after releasing the lock. Null
// when the key is not in the map.
std::shared_ptr<HIDDeviceInterface> Registry::Take(const RegistryLock&, const std::string& key) {
  auto it = devices_.find(key);
  if (it == devices_.end()) return nullptr;
  auto transport = std::move(it->second);
  devices_.erase(it);
  return transport;
}

std::vector<std::shared_ptr<HIDDeviceInterface>> Registry::TakeAll(const RegistryLock&) {
  std::vector<std::shared_ptr<HIDDeviceInterface>> out;
  // The moves leave null transports in the map until the clear below. The caller's lock must cover
  // both steps, since the lookups call through these pointers unchecked.
  for (auto& [key, transport] : devices_) out.push_back(std::move(transport));
  devices_.clear();
  return out;
}

}  // namespace qyx::service
