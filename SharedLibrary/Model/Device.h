#pragma once
// One entry of the device service's device list (GET /device/list) and its two enumerations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/result.h"

namespace vesk::shared {

enum class DeviceType { keyboard, mouse };
enum class ConnectionType { usb, bluetooth, wireless, vorn };

// Text values: exact, case-sensitive.
std::string_view ToText(DeviceType type);
std::string_view ToText(ConnectionType type);
std::optional<DeviceType> DeviceTypeFromText(std::string_view text);
std::optional<ConnectionType> ConnectionTypeFromText(std::string_view text);

// The picture-name part of a connection: "usb", "bluetooth", or "wireless" (wireless and vorn).
std::string_view imageName(ConnectionType type);

struct Device {
  DeviceType type = DeviceType::keyboard;        // "device_type"
  std::string name;                              // "name"
  std::int64_t productID = 0;                    // "pid"
  std::int64_t vendorID = 0;                     // "vid"
  std::string serialNumber;                      // "sn"
  std::string dongleSerialNumber;                // "dongle_sn" (empty when there is no receiver)
  ConnectionType connectionType = ConnectionType::usb;  // "connection_type"
};

// A decoded device list and the records left out because their device_type or connection_type
// text is not one of the enumerations' values (one line each, for the log).
struct DecodedDeviceList {
  std::vector<Device> devices;
  std::vector<std::string> skipped;
};

// Reads one JSON array of device records with the device service's own entry reader
// (qyx::records::DeviceEntry: texts for name, sn, dongle_sn, device_type and connection_type;
// whole numbers 0..65535 for pid and vid; "with_booster", when present, a boolean; other keys are
// ignored), and on top of it requires each of the seven keys, spelt exactly and not null. A record
// whose device_type or connection_type text is unknown is skipped; any other fault fails the whole
// list. Bodies over kMaxDeviceListSize fail.
qyx::Result<DecodedDeviceList> DecodeDeviceList(std::string_view json);
// One record from its JSON text, with the same rules (an unknown enumeration text fails here).
qyx::Result<Device> DecodeDevice(std::string_view json);
// The record with all seven keys, in the order name, device_type, pid, vid, sn, dongle_sn,
// connection_type.
std::string EncodeDevice(const Device& device);

inline constexpr std::size_t kMaxDeviceListSize = 4 * 1024 * 1024;

}  // namespace vesk::shared
