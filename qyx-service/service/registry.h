#pragma once
// The device registry: every opened transport keyed by serial number + decimal product id, the
// lookups over their devices, and the two command exchanges everything else talks to devices by.
//
// Lock order: registry lock (the device map), then the command lock (one exchange at a time over
// all devices), then a transport's exchange lock. Nothing takes an earlier one while holding a
// later one. The registry lock is held only to read or change the map, never across an exchange,
// a serial refresh or a callback, so one slow device holds up no lookup of the others.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qyx-service/service/device.h"
#include "qyx-service/service/fifo_mutex.h"
#include "qyx-service/service/startup_hooks.h"
#include "qyx/clock.h"

namespace qyx::service {

// Held while walking or changing the device map; lookups that must stay valid take it as proof.
using RegistryLock = std::unique_lock<std::mutex>;

struct devicePriority {
  std::shared_ptr<DeviceInterface> device;
  int priority = 0;
};

class Registry {
 public:
  // The pause between the reports of SendMultipleCommands is taken on `clock`.
  explicit Registry(utils::Clock& clock = utils::SystemClock()) : clock_(clock) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void SetCallbacks(EventHandler handler, TimerCleanup keyboard_cleanup, TimerCleanup mouse_cleanup);
  EventHandler eventHandler() const;
  TimerCleanup keyboardCleanup() const;
  TimerCleanup mouseCleanup() const;

  // One report and its echoed reply; no reply on any failure.
  std::optional<Bytes> SendCommand(const std::string& product_id, const std::string& serial_number,
                                   const Bytes& command);
  // Several reports 5 ms apart, then up to 30 reads; the first reply read, unchecked. The reads
  // end at the first one that times out or finds the device closed, so a silent device holds the
  // command lock for the writes and one reply wait only.
  std::optional<Bytes> SendMultipleCommands(const std::string& product_id, const std::string& serial_number,
                                            const std::vector<Bytes>& commands);
  // At most one device per model code: USB before Bluetooth before the receiver or wireless.
  // Empty serial numbers are refreshed after the registry lock is let go.
  std::vector<std::shared_ptr<DeviceInterface>> GetConnectedList();
  // The first device matching (product-id text, serial number), looked up under the registry lock
  // it takes itself; what the caller then does with the device runs without it.
  std::shared_ptr<DeviceInterface> FindDevice(const std::string& product_id, const std::string& serial_number);

  RegistryLock Lock();
  FifoMutex& commandLock() { return command_mutex_; }

  // Under the registry lock: the first device matching (product-id text, serial number).
  std::shared_ptr<DeviceInterface> GetDevice(const RegistryLock& lock, const std::string& product_id,
                                             const std::string& serial_number);
  // Under the registry lock: some device of some transport has exactly this serial number stored.
  // Compares stored serial numbers only: no device is asked, even one whose serial is still empty.
  bool isDeviceExist(const RegistryLock& lock, const std::string& serial_number);
  // Under the registry lock: some device gives this (non-empty) Bluetooth peripheral identifier.
  bool isIdentifierInUse(const RegistryLock& lock, const std::string& identifier);

  // Map changes, for the hot-plug monitor (under the registry lock).
  std::shared_ptr<HIDDeviceInterface> Find(const RegistryLock& lock, const std::string& key);
  void Put(const RegistryLock& lock, const std::string& key, std::shared_ptr<HIDDeviceInterface> transport);
  std::shared_ptr<HIDDeviceInterface> Take(const RegistryLock& lock, const std::string& key);
  // Empties the map and hands back what it held, for closing outside the lock.
  std::vector<std::shared_ptr<HIDDeviceInterface>> TakeAll(const RegistryLock& lock);

  // Pause between the reports of SendMultipleCommands.
  static constexpr std::chrono::milliseconds kMultipleCommandGap{5};
  static constexpr int kMultipleCommandReads = 30;
  static constexpr int kReportLength = 64;

 private:
  // Every device of every transport, in walk order, read under the registry lock.
  std::vector<std::shared_ptr<DeviceInterface>> snapshot();
  // The first of `devices` that matches; may refresh an empty serial number of one it looks at.
  static std::shared_ptr<DeviceInterface> search(const std::vector<std::shared_ptr<DeviceInterface>>& devices,
                                                 const std::string& product_id, const std::string& serial_number,
                                                 bool log_each);
  std::vector<std::shared_ptr<DeviceInterface>> devicesLocked();  // caller holds the registry lock

  utils::Clock& clock_;

  mutable std::mutex callbacks_mutex_;  // guards the three callbacks (replaced by each start)
  EventHandler event_handler_;
  TimerCleanup keyboard_cleanup_;
  TimerCleanup mouse_cleanup_;

  std::mutex registry_mutex_;  // the registry lock
  std::map<std::string, std::shared_ptr<HIDDeviceInterface>> devices_;
  FifoMutex command_mutex_;  // the command lock, taken in the order it was asked for
};

// The key of a transport in the device map: serial number then decimal product id.
std::string DeviceKey(const std::string& serial_number, uint16_t product_id);

// The service's registry (one per process; each start empties it).
Registry& DefaultRegistry();

}  // namespace qyx::service
