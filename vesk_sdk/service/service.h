#pragma once
// Client side of the device service's loopback HTTP interface. Every call follows the port in
// config.json (read again whenever the file changed); requests go over the connection the calling
// thread keeps to that port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/records.h"
#include "qyx/result.h"

namespace vesk::service {

using Bytes = std::vector<uint8_t>;

// One entry of GET /device/list as the SDK reads it.
struct Device {
  uint16_t ProductID = 0;
  uint16_t VendorID = 0;
  std::string Name;
  std::string SerialNumber;
  std::string DongleSN;
  std::string ConnectionType;
  std::string DeviceType;
  bool WithBooster = false;
};

std::string getBaseURL();

// Reads a device list body; "[]" and "null" are empty, anything malformed is an error.
qyx::Result<std::vector<Device>> ParseDeviceList(std::string_view body);

std::vector<Device> fetchDeviceList();
std::vector<Device> GetConnectedKeyboardList();
std::vector<Device> GetConnectedMouseList();

// POST /device/send with one report and/or a list; the reply bytes or nothing.
std::optional<Bytes> sendCommand(std::string_view product_id, std::string_view serial_number,
                                 const Bytes& command, const std::vector<Bytes>& commands);
std::optional<Bytes> SendCommand(std::string_view product_id, std::string_view serial_number,
                                 const Bytes& command);

qyx::Status sendKeyEventCommand(std::string_view product_id, std::string_view serial_number,
                                const std::vector<qyx::records::KeyEventButton>& buttons);
qyx::Status sendKeyEventProfileReq(std::string_view serial_number, std::string_view type,
                                   int64_t disable_cmd_q, int64_t disable_cmd_tab,
                                   int64_t current_lever, int64_t current_profile);
qyx::Status sendStartHWInfoEventReq(std::string_view product_id, std::string_view serial_number,
                                    const std::vector<qyx::records::HWInfoEvent>& events,
                                    int64_t duration);
qyx::Status sendStopHWInfoEventReq(std::string_view product_id, std::string_view serial_number,
                                   const std::vector<qyx::records::HWInfoEvent>& events,
                                   int64_t duration);
qyx::Result<std::string> refreshDeviceSN(std::string_view product_id, std::string_view serial_number);

// One URL path segment, percent-encoded so a value never adds a segment or a query.
std::string EscapePathSegment(std::string_view value);

}  // namespace vesk::service
