#pragma once
// The receiver transport: the maker's multi-device USB receiver carries up to two keyboards or
// mice behind one plug. Its control interface is shared by all of them (each command is framed
// with the device's control report id) and so is its event interface (each input report starts
// with the device's event report id). One reader per receiver takes every input report and hands
// it to the device whose event report id it carries, so no device's report is taken by another's
// reader. Product 6789 (a keyboard's own receiver) acts as that one keyboard, without framing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx-service/service/device.h"
#include "qyx/task.h"

namespace qyx::service {

// The receiver exchange lock: one exchange at a time over every device behind every receiver.
std::mutex& VornExchangeLock();

inline constexpr uint16_t kSingleDeviceReceiverPid = 6789;
inline constexpr uint16_t kVornEventPage = 0xFFC0;
inline constexpr uint16_t kVornControlPage = 0xFF00;
// Replies beginning FF AA tolerated in one exchange before it fails.
inline constexpr int kVornBusyReplies = 10;

struct pairedDevice {
  uint16_t ProductID = 0;
  uint8_t ControlReportID = 0;
  uint8_t EventReportID = 0;
};

// The answer to the pairing-list query (01 A0), read from reply byte 3 on.
struct VornPairedDevices {
  uint16_t NumberOfDevices = 0;  // not consulted: both slots are always read
  std::array<pairedDevice, 2> DeviceList{};
};

// Decoders of the receiver's two query replies (bytes as read, report id first).
qyx::Result<VornPairedDevices> DecodePairedDevices(const Bytes& reply);
qyx::Result<std::string> DecodeReceiverSerial(const Bytes& reply);

class VornDevice;
// One reader task per receiver over its shared event interface (defined in vorn.cpp).
class VornEventReader;

class VornDevice : public VESKDevice, public std::enable_shared_from_this<VornDevice> {
 public:
  VornDevice(std::shared_ptr<hidapi::Device> control, std::shared_ptr<hidapi::Device> event,
             std::shared_ptr<VornEventReader> reader, uint16_t control_report_id, uint16_t event_report_id,
             std::string name, uint16_t product_id, uint16_t vendor_id, std::string dongle_serial,
             utils::Clock& clock);
  ~VornDevice() override;

  // Framed: the control report id, then the command's first 63 bytes (64 unframed).
  qyx::Status Write(const Bytes& data) override;
  // Always 64 bytes: the reply without its report id (whole, unframed).
  qyx::Result<Bytes> Read(int length) override;
  qyx::Result<Bytes> WriteAndRead(const Bytes& data, int length) override;
  std::unique_lock<std::mutex> LockExchange() override;
  void DiscardPendingReplies() override;
  void StartEventHandler(EventHandler handler) override;
  bool IsConnected() override;

  // Used by the transport when it creates the device.
  void SetWithBooster(bool with_booster) { WithBooster_ = with_booster; }
  void MarkSingleDevice() { IsNotVorn_.store(true); }

  bool IsNotVorn() const { return IsNotVorn_.load(); }
  uint16_t controlReportID() const { return controlReportID_; }
  uint16_t eventReportID() const { return eventReportID_; }

 private:
  std::shared_ptr<hidapi::Device> controlDevice;
  std::shared_ptr<hidapi::Device> eventDevice;
  uint16_t controlReportID_ = 0;
  uint16_t eventReportID_ = 0;
  std::atomic<bool> IsNotVorn_{false};
  std::shared_ptr<VornEventReader> reader_;
};

class VornHIDDevice : public HIDDeviceInterface {
 public:
  // The devices it creates pause on `clock` between failed serial-number tries.
  explicit VornHIDDevice(utils::Clock& clock = utils::SystemClock()) : clock_(clock) {}
  ~VornHIDDevice() override;

  void Close() override;
  std::vector<std::shared_ptr<DeviceInterface>> GetDevices() override;
  qyx::Status Open(uint16_t product_id, const std::string& serial_number) override;

 private:
  qyx::Status loadPairedDevices();
  qyx::Status loadSingleDevice(const std::string& serial_number);
  // One receiver query (01 xx) and its reply as read.
  qyx::Result<Bytes> query(uint8_t command);

  const uint16_t vornReportID = 1;
  std::mutex mutex_;  // guards the handles and hid_; never held across an exchange
  std::shared_ptr<hidapi::Device> controlDevice;
  std::shared_ptr<hidapi::Device> eventDevice;
  HIDDevice hid_;
  bool closed_ = false;  // Close ran: an Open still running keeps no handle it opens afterwards
  std::shared_ptr<VornEventReader> reader_;
  utils::Clock& clock_;
};

}  // namespace qyx::service
