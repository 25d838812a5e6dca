#pragma once
// The seam between the Bluetooth transport and the platform's Bluetooth LE stack (the "Bluetooth
// central"): connected peripherals, GATT discovery, reads, writes and notifications. Production
// speaks to BlueZ over the system D-Bus (bluez_central.cpp); tests and the simulator run the same
// code against a fake org.bluez on a private bus. Start-up chooses the bus in backends/choose.cpp.
//
// Numbers follow the states the transport logs: a peripheral is 0 disconnected or 2 connected,
// the central 5 when its adapter is powered on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qyx/result.h"

namespace qyx::service::bluetooth {

using Bytes = std::vector<uint8_t>;

inline constexpr int kPeripheralDisconnected = 0;
inline constexpr int kPeripheralConnected = 2;
inline constexpr int kCentralUnknown = 0;
inline constexpr int kCentralPoweredOff = 4;
inline constexpr int kCentralPoweredOn = 5;

// The full texts of the maker's GATT layout; characteristic ids are these texts.
inline constexpr const char* kServiceUUID = "0000fff0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kWriteCharUUID = "0000fff1-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kReadCharUUID = "0000fff2-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kEventCharUUID = "0000fff4-0000-1000-8000-00805f9b34fb";

// What the central keeps about peripherals; every count falls back to zero once the peripherals'
// objects are gone, so plugging and unplugging does not grow it.
struct CentralBookkeeping {
  size_t devices = 0;
  size_t proxies = 0;  // bus proxies of peripheral objects (the object manager's is not counted)
  size_t peripheral_delegates = 0;
  size_t services = 0;
  size_t characteristics = 0;
  size_t characteristic_owners = 0;
  size_t notifying = 0;
  size_t awaiting_services = 0;
  bool operator==(const CentralBookkeeping&) const = default;
};

struct PeripheralInfo {
  std::string identifier;  // stable text id of the peripheral
  std::string name;
  int state = kPeripheralDisconnected;
};

// Callbacks about the central and its connections. All delegate callbacks run on the central's
// one callback thread, one at a time; they must not wait for other central callbacks.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void DidConnectPeripheral(const std::string& identifier) = 0;
  virtual void DidFailToConnectPeripheral(const std::string& identifier, const std::string& error) = 0;
  // `error` is empty for an orderly disconnection.
  virtual void DidDisconnectPeripheral(const std::string& identifier, const std::string& error) = 0;
  virtual void CentralManagerDidUpdateState(int state) = 0;
};

// Callbacks about one peripheral's GATT side; an empty `error` means success.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void DidDiscoverServices(const std::string& identifier, const std::string& error) = 0;
  // `characteristics` are the UUID texts found for the service asked about.
  virtual void DidDiscoverCharacteristics(const std::string& identifier, const std::vector<std::string>& characteristics,
                                          const std::string& error) = 0;
  // A value read on request or notified.
  virtual void DidUpdateValueForCharacteristic(const std::string& identifier, const std::string& characteristic,
                                               const Bytes& value, const std::string& error) = 0;
  virtual void DidWriteValueForCharacteristic(const std::string& identifier, const std::string& error) = 0;
  virtual void DidUpdateNotificationState(const std::string& identifier, const std::string& characteristic,
                                          const std::string& error) = 0;
};

class Central {
 public:
  virtual ~Central() = default;

  // kCentralPoweredOn, kCentralPoweredOff, or kCentralUnknown when no adapter answers.
  virtual int State() = 0;
  // Connected peripherals that offer `service_uuid`, in a stable order.
  virtual std::vector<PeripheralInfo> RetrieveConnectedPeripherals(const std::string& service_uuid) = 0;
  // The central has one delegate at a time; a null one clears it.
  virtual void SetDelegate(std::weak_ptr<CentralDelegate> delegate) = 0;
  virtual void SetPeripheralDelegate(const std::string& identifier, std::weak_ptr<PeripheralDelegate> delegate) = 0;
  // Told on the callback thread each time a known peripheral's link drops (`connected` false,
  // also when its object goes away while connected) or comes back (true). Unlike the delegate
  // it hears every peripheral; it must only note the change and return. Empty clears it.
  using LinkObserver = std::function<void(const std::string& identifier, bool connected)>;
  virtual void SetLinkObserver(LinkObserver observer) = 0;

  // What the central last learned of a peripheral (no bus round trip; safe on the callback thread).
  virtual int PeripheralState(const std::string& identifier) = 0;
  virtual std::string PeripheralName(const std::string& identifier) = 0;

  // Asynchronous: each answers through a delegate callback.
  virtual void Connect(const std::string& identifier) = 0;
  virtual void DiscoverServices(const std::string& identifier, const std::vector<std::string>& service_uuids) = 0;
  virtual void DiscoverCharacteristics(const std::string& identifier, const std::string& service,
                                       const std::vector<std::string>& characteristic_uuids) = 0;
  virtual void SetNotifyValue(const std::string& identifier, const std::string& characteristic) = 0;
  virtual void ReadValue(const std::string& identifier, const std::string& characteristic) = 0;

  // The services found by the last discovery (their ids), in a stable order.
  virtual std::vector<std::string> Services(const std::string& identifier) = 0;

  // Writes with response and waits (bounded) for the peripheral's answer, so a failed write is
  // seen by the caller. Refused on the callback thread, which would never see the answer.
  virtual qyx::Status WriteValue(const std::string& identifier, const std::string& characteristic,
                                 const Bytes& value) = 0;

  virtual CentralBookkeeping Bookkeeping() = 0;
};

// The BlueZ central on the system bus (sd_bus_open_system, so DBUS_SYSTEM_BUS_ADDRESS applies), or
// on the bus at `address` when it is not empty. It connects on first use; a bus that cannot be
// reached reads as a central without adapter or peripherals.
std::shared_ptr<Central> MakeBluezCentral(const std::string& address = "");

// The process-wide central the Bluetooth transports use, set by each start from the backends;
// none (no Bluetooth) before a start or when the backends have none.
void SetDefaultCentral(std::shared_ptr<Central> central);
std::shared_ptr<Central> DefaultCentral();

}  // namespace qyx::service::bluetooth
