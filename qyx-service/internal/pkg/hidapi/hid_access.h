#pragma once
// The device service's thin layer over hidapi: plain records, owned handles and errors that name
// the hidapi call. Every call goes through the platform::hid::HidApi table chosen at start-up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/hid/hid_api.h"
#include "qyx/result.h"

namespace qyx::hidapi {

using Bytes = std::vector<uint8_t>;

// The table every call of this layer goes through. Start-up picks the real or the simulator's
// table once (when none was chosen yet); tests choose one with UseApi before anything opens.
const platform::hid::HidApi& Api();  // RealHidApi() when none was chosen
void UseApi(const platform::hid::HidApi& api);
bool ApiSelected();

struct DeviceInfo {
  std::string Path;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string SerialNumber;
  uint16_t ReleaseNumber = 0;
  std::string Manufacturer;
  std::string Product;
  uint16_t UsagePage = 0;
  uint16_t Usage = 0;
  int InterfaceNumber = 0;
  int BusType = 0;
};

// A failed hidapi call. Message() is the text form ("%s() returned %d: %s", or without the
// colon part when ErrorString is empty).
struct Error {
  std::string FunctionName;
  std::string ErrorString;
  int ReturnCode = 0;
  std::string Message() const;
};

// Initialises hidapi. Opens are shared on Linux already, so there is no open mode to set.
qyx::Status Init();

std::vector<DeviceInfo> Enumerate(uint16_t vendor_id, uint16_t product_id);

// One opened HID interface. Close() may be called from any task while others are inside Read,
// ReadTimeout or Write on the same Device: those calls end with an error and the released handle
// is never touched again; with a table that can wake reads, a read waiting for a report (with or
// without time-out) ends at once with a "closed" error. After Close every call fails at once.
class Device {
 public:
  Device(hid_device* handle, const platform::hid::HidApi& api);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  qyx::Status Write(const Bytes& data);
  // Blocks until a report arrives, the device fails, the Device is closed or `stop` is requested;
  // with a table that can wake reads it does not wake otherwise.
  qyx::Result<Bytes> Read(uint8_t report_id, int length, std::stop_token stop = {});
  qyx::Result<Bytes> ReadTimeout(uint8_t report_id, int length, int milliseconds);
  void Close();
  bool Closed() const { return closing_.load(); }

  qyx::Result<std::string> GetManufacturerString();
  qyx::Result<std::string> GetProductString();
  qyx::Result<std::string> GetSerialNumberString();
  std::string ErrorString();
  std::string String();

 private:
  using StringQuery = int (*)(hid_device*, wchar_t*, size_t);
  qyx::Result<std::string> stringQuery(StringQuery query, const char* name);
  qyx::Result<Bytes> readOnce(uint8_t report_id, int length, int milliseconds, const char* name);
  Error deviceError(const char* name, int code);  // caller holds handle_mutex_ (shared)
  std::string errorStringLocked();
  void Wake();  // ends a Read blocked in the table

  const platform::hid::HidApi& api_;
  // Shared by every call that uses the handle, exclusive for Close, so the handle is released
  // only once no call is inside hidapi with it.
  std::shared_mutex handle_mutex_;
  hid_device* handle_ = nullptr;
  std::atomic<bool> closing_{false};
};

// Opens the interface at path; the error is "hid_open_path() returned NULL".
qyx::Result<std::shared_ptr<Device>> OpenPath(const std::string& path);

}  // namespace qyx::hidapi
