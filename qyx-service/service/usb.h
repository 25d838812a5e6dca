#pragma once
// The USB transport: a cabled keyboard or mouse (or a product's own 2.4 GHz dongle) seen as one
// HID device whose control interface carries 64-byte command exchanges and whose event interface
// delivers input reports to a reader task.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx-service/service/device.h"
#include "qyx/task.h"

namespace qyx::service {

// Reply time-outs by the command's first two bytes (big-endian); others wait kDefaultReadTimeoutMs.
inline constexpr int kDefaultReadTimeoutMs = 5000;
const std::map<uint16_t, int>& commandReadTimeouts();
int ReadTimeoutFor(const Bytes& command);

// The USB exchange lock of one control interface (by its path): one exchange at a time on it,
// whichever handle of the service it goes through. Exchanges with other devices never wait for it.
std::shared_ptr<std::mutex> USBExchangeLock(const std::string& control_path);

class USBDevice : public VESKDevice, public std::enable_shared_from_this<USBDevice> {
 public:
  USBDevice(std::shared_ptr<hidapi::Device> control, std::shared_ptr<hidapi::Device> event,
            std::shared_ptr<std::mutex> exchange_lock, ConnectionType connection_type, std::string name,
            uint16_t product_id, uint16_t vendor_id, utils::Clock& clock);
  ~USBDevice() override;  // stops the reader task; it is joined on the process-wide joiner

  qyx::Status Write(const Bytes& data) override;
  qyx::Result<Bytes> Read(int length) override;
  qyx::Result<Bytes> WriteAndRead(const Bytes& data, int length) override;
  std::unique_lock<std::mutex> LockExchange() override;
  void DiscardPendingReplies() override;
  void StartEventHandler(EventHandler handler) override;
  // Connected while the transport has not closed the control interface.
  bool IsConnected() override;

  // Used once by the transport when it creates the device.
  void SetWithBooster(bool with_booster) { WithBooster_ = with_booster; }

 private:
  std::shared_ptr<hidapi::Device> controlDevice;
  std::shared_ptr<hidapi::Device> eventDevice;
  std::shared_ptr<std::mutex> exchange_lock_;  // the control interface's USB exchange lock
  std::mutex reader_mutex_;  // guards reader_ and reader_replaced_
  std::unique_ptr<utils::Task> reader_;
  // Set when a newer reader takes over, so the old one ends without a failure line.
  std::shared_ptr<std::atomic<bool>> reader_replaced_;
};

class USBHIDDevice : public HIDDeviceInterface {
 public:
  // The devices it creates pause on `clock` between failed serial-number tries.
  explicit USBHIDDevice(utils::Clock& clock = utils::SystemClock()) : clock_(clock) {}
  ~USBHIDDevice() override;

  void Close() override;
  std::vector<std::shared_ptr<DeviceInterface>> GetDevices() override;
  qyx::Status Open(uint16_t product_id, const std::string& serial_number) override;

 private:
  std::mutex mutex_;  // guards the fields below; never held across an exchange
  std::shared_ptr<hidapi::Device> controlDevice;
  std::shared_ptr<hidapi::Device> eventDevice;
  HIDDevice hid_;
  bool closed_ = false;  // Close ran: an Open still running keeps no handle it opens afterwards
  utils::Clock& clock_;
};

}  // namespace qyx::service
