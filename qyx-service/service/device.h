#pragma once
// The device model every transport implements: one connected device (DeviceInterface), one
// opened transport (HIDDeviceInterface), the input-report callback (EventHandler), and the base
// records with the booster, status and serial-number queries shared by all transports.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qyx/catalogue.h"
#include "qyx/records.h"
#include "qyx/result.h"
#include "qyx-service/utils/clock.h"

namespace qyx::service {

using Bytes = std::vector<uint8_t>;
using KeyEventData = qyx::records::KeyEventData;
using ConnectionType = qyx::catalogue::ConnectionType;

// Called once per input report, on the task that received it (a device's reader task).
using EventHandler = std::function<void(const KeyEventData&)>;

// One connected device. Exchanges (Write, Read, WriteAndRead) may be used until the transport
// that owns the device is closed; afterwards only the getters, and they never reach a handle.
class DeviceInterface {
 public:
  virtual ~DeviceInterface() = default;
  virtual ConnectionType GetConnectionType() = 0;
  virtual bool GetDeviceIsWithBooster() = 0;
  virtual std::string GetDongleSerialNumber() = 0;
  virtual std::string GetIdentifier() = 0;
  virtual std::string GetName() = 0;
  virtual uint16_t GetProductID() = 0;
  // Refreshes first when the serial number is empty, so it may exchange with the device.
  virtual std::string GetSerialNumber() = 0;
  // The serial number as stored, possibly empty; never exchanges, so walks under the registry
  // lock read this one.
  virtual std::string CurrentSerialNumber() = 0;
  virtual uint16_t GetVendorID() = 0;
  virtual bool IsConnected() = 0;
  virtual qyx::Result<Bytes> Read(int length) = 0;
  virtual void RefreshSerialNumber() = 0;
  virtual void StartEventHandler(EventHandler handler) = 0;
  virtual qyx::Status Write(const Bytes& data) = 0;
  // Writes one command and reads its reply under the transport's exchange lock.
  virtual qyx::Result<Bytes> WriteAndRead(const Bytes& data, int length) = 0;

  // Held by a multi-report exchange across its writes and reads, so no other exchange on the same
  // control interface takes its replies. Empty when the transport needs none.
  virtual std::unique_lock<std::mutex> LockExchange() { return {}; }
  // Drops the replies already waiting on the control interface (one that came after its exchange
  // timed out, the extra replies of a multi-report exchange), so the next reply read answers the
  // next report written. Called under LockExchange before an exchange writes.
  virtual void DiscardPendingReplies() {}
};

// One opened transport (a plugged-in USB device, a receiver or a Bluetooth product). The
// registry owns transports; a transport owns its devices and their handles.
class HIDDeviceInterface {
 public:
  virtual ~HIDDeviceInterface() = default;
  // Releases every handle, which ends the devices' reader tasks. Safe to call more than once.
  // It never waits for an event-handler call in progress, so it (and dropping the transport)
  // may run under the registry and command locks.
  virtual void Close() = 0;
  // Keeps answering after Close.
  virtual std::vector<std::shared_ptr<DeviceInterface>> GetDevices() = 0;
  virtual qyx::Status Open(uint16_t product_id, const std::string& serial_number) = 0;
};

// Fields and queries shared by every device. The queries reach the device only through the
// concrete device's WriteAndRead and GetProductID, so they work unchanged on every transport.
class VESKDevice : public DeviceInterface {
 public:
  ConnectionType GetConnectionType() override { return ConnectionType_; }
  bool GetDeviceIsWithBooster() override { return WithBooster_; }
  std::string GetDongleSerialNumber() override;
  std::string GetIdentifier() override { return ""; }
  std::string GetName() override { return Name_; }
  uint16_t GetProductID() override { return ProductID_; }
  std::string GetSerialNumber() override;
  uint16_t GetVendorID() override { return VendorID_; }
  bool IsConnected() override { return true; }
  void RefreshSerialNumber() override;

  bool checkBoosterConnectionState();
  uint8_t getConnectionStatus();
  std::string fetchDeviceSN();

  std::string CurrentSerialNumber() override;
  void SetSerialNumber(std::string serial);

 protected:
  // Failed serial-number tries pause on `clock`.
  VESKDevice(ConnectionType connection_type, std::string name, uint16_t product_id, uint16_t vendor_id,
             utils::Clock& clock);

  // The serial-number query for one index (1 or 2): up to 10 tries; empty when all fail.
  std::string querySerialNumber(uint8_t index);

  ConnectionType ConnectionType_;
  std::string dongleSerialNumber_;
  std::string Name_;
  uint16_t ProductID_ = 0;
  uint16_t VendorID_ = 0;
  bool WithBooster_ = false;
  EventHandler EventHandler_;
  utils::Clock& clock_;

 private:
  std::mutex serial_mutex_;  // keeps the serial text whole while another task replaces it
  std::string SerialNumber_;
};

// Fields common to every transport.
struct HIDDevice {
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string SerialNumber;
  std::vector<std::shared_ptr<DeviceInterface>> Devices;
};

// How long a failed serial-number try waits before the next.
inline constexpr std::chrono::milliseconds kSerialRetryPause{500};

}  // namespace qyx::service
