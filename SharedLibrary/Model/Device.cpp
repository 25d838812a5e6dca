#include "SharedLibrary/Model/Device.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace vesk::shared {

namespace {

using nlohmann::json;

struct DeviceTypeRow {
  DeviceType type;
  std::string_view text;
};
constexpr DeviceTypeRow kDeviceTypes[] = {
    {DeviceType::keyboard, "keyboard"},
    {DeviceType::mouse, "mouse"},
};

struct ConnectionRow {
  ConnectionType type;
  std::string_view text;
  std::string_view image;
};
constexpr ConnectionRow kConnections[] = {
    {ConnectionType::usb, "usb", "usb"},
    {ConnectionType::bluetooth, "bluetooth", "bluetooth"},
    {ConnectionType::wireless, "wireless", "wireless"},
    {ConnectionType::vorn, "vorn", "wireless"},
};

// Why one record could not be read: a fault of its form, or an enumeration text outside the
// known values (the list reader skips those records).
struct RecordFault {
  std::string message;
  bool unknownValue = false;
};

std::optional<std::string> Text(const json& record, const char* key, RecordFault& fault) {
  auto it = record.find(key);
  if (it == record.end()) {
    fault.message = std::string("key \"") + key + "\" missing";
    return std::nullopt;
  }
  if (!it->is_string()) {
    fault.message = std::string("key \"") + key + "\" is not text";
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::int64_t> Whole(const json& record, const char* key, RecordFault& fault) {
  auto it = record.find(key);
  if (it == record.end()) {
    fault.message = std::string("key \"") + key + "\" missing";
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  fault.message = std::string("key \"") + key + "\" is not a whole number";
  return std::nullopt;
}

std::optional<Device> ReadRecord(const json& record, RecordFault& fault) {
  if (!record.is_object()) {
    fault.message = "record is not an object";
    return std::nullopt;
  }
  Device d;
  // Keys in the order of the key table.
  auto name = Text(record, "name", fault);
  if (!name) return std::nullopt;
  auto type = Text(record, "device_type", fault);
  if (!type) return std::nullopt;
  auto pid = Whole(record, "pid", fault);
  if (!pid) return std::nullopt;
  auto vid = Whole(record, "vid", fault);
  if (!vid) return std::nullopt;
  auto sn = Text(record, "sn", fault);
  if (!sn) return std::nullopt;
  auto dongle = Text(record, "dongle_sn", fault);
  if (!dongle) return std::nullopt;
  auto connection = Text(record, "connection_type", fault);
  if (!connection) return std::nullopt;

  auto knownType = DeviceTypeFromText(*type);
  if (!knownType) {
    fault = {"unknown device_type " + json(*type).dump(-1, ' ', true, json::error_handler_t::replace), true};
    return std::nullopt;
  }
  auto knownConnection = ConnectionTypeFromText(*connection);
  if (!knownConnection) {
    fault = {"unknown connection_type " + json(*connection).dump(-1, ' ', true, json::error_handler_t::replace),
             true};
    return std::nullopt;
  }
  d.type = *knownType;
  d.name = std::move(*name);
  d.productID = *pid;
  d.vendorID = *vid;
  d.serialNumber = std::move(*sn);
  d.dongleSerialNumber = std::move(*dongle);
  d.connectionType = *knownConnection;
  return d;
}

}  // namespace

std::string_view ToText(DeviceType type) {
  for (const auto& row : kDeviceTypes) {
    if (row.type == type) return row.text;
  }
  return "";
}

std::string_view ToText(ConnectionType type) {
  for (const auto& row : kConnections) {
    if (row.type == type) return row.text;
  }
  return "";
}

std::optional<DeviceType> DeviceTypeFromText(std::string_view text) {
  for (const auto& row : kDeviceTypes) {
    if (row.text == text) return row.type;
  }
  return std::nullopt;
}

std::optional<ConnectionType> ConnectionTypeFromText(std::string_view text) {
  for (const auto& row : kConnections) {
    if (row.text == text) return row.type;
  }
  return std::nullopt;
}

std::string_view imageName(ConnectionType type) {
  for (const auto& row : kConnections) {
    if (row.type == type) return row.image;
  }
  return "";
}

qyx::Result<DecodedDeviceList> DecodeDeviceList(std::string_view text) {
  if (text.size() > kMaxDeviceListSize) return qyx::Error{"device list too large"};
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return qyx::Error{"device list is not JSON"};
  if (!document.is_array()) return qyx::Error{"device list is not a JSON array"};
  DecodedDeviceList out;
  std::size_t index = 0;
  for (const auto& record : document) {
    RecordFault fault;
    if (auto device = ReadRecord(record, fault)) {
      out.devices.push_back(std::move(*device));
    } else if (fault.unknownValue) {
      out.skipped.push_back("record " + std::to_string(index) + ": " + fault.message);
    } else {
      return qyx::Error{"record " + std::to_string(index) + ": " + fault.message};
    }
    ++index;
  }
  return out;
}

qyx::Result<Device> DecodeDevice(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return qyx::Error{"device record is not JSON"};
  RecordFault fault;
  auto device = ReadRecord(document, fault);
  if (!device) return qyx::Error{fault.message};
  return std::move(*device);
}

std::string EncodeDevice(const Device& device) {
  nlohmann::ordered_json out;
  out["name"] = device.name;
  out["device_type"] = std::string(ToText(device.type));
  out["pid"] = device.productID;
  out["vid"] = device.vendorID;
  out["sn"] = device.serialNumber;
  out["dongle_sn"] = device.dongleSerialNumber;
  out["connection_type"] = std::string(ToText(device.connectionType));
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesk::shared
