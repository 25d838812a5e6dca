/*
 * Turns the device service's JSON into Device values and back. Decoding passes two gates: a strict
 * check that the required keys are present and not null, then the service's own entry reader for
 * the value types. What passes both is mapped through the two enumeration tables, and an unknown
 * text there costs a list one record but fails a single-record decode.
 */
#include "SharedLibrary/Model/Device.h"

#include <nlohmann/json.hpp>

#include "qyx/records.h"

namespace vesk::shared {

namespace {

using nlohmann::json;

struct DeviceTypeRow {
  DeviceType type;
  std::string_view text;
};
// Serves both directions of the conversion. An enumerator without a row here would turn into ""
// and could not be read back.
constexpr DeviceTypeRow kDeviceTypes[] = {
    {DeviceType::keyboard, "keyboard"},
    {DeviceType::mouse, "mouse"},
};

struct ConnectionRow {
  ConnectionType type;
  std::string_view text;
  std::string_view image;
};
// vorn has its own text but shares the wireless picture, so a connection cannot be recovered from
// its image name.
constexpr ConnectionRow kConnections[] = {
    {ConnectionType::usb, "usb", "usb"},
    {ConnectionType::bluetooth, "bluetooth", "bluetooth"},
    {ConnectionType::wireless, "wireless", "wireless"},
    {ConnectionType::vorn, "vorn", "wireless"},
};

// The key table's keys in its order. The device service's entry reader takes the values; this
// record adds that each key is required, spelt exactly and not null (the service's reader would
// take a missing key as empty).
constexpr const char* kKeys[] = {"name", "device_type", "pid", "vid", "sn", "dongle_sn", "connection_type"};

// The first key of the table that the record lacks or holds as null, as the error text.
std::optional<std::string> MissingKey(const json& record) {
  // Checked first because the key lookups below need an object. Keys are tried in table order and
  // the first fault wins: {"name":"K","pid":null} reports device_type as missing, not pid as null.
  if (!record.is_object()) return "record is not an object";
  for (const char* key : kKeys) {
    auto it = record.find(key);
    if (it == record.end()) return std::string("key \"") + key + "\" missing";
    if (it->is_null()) return std::string("key \"") + key + "\" is null";
  }
  return std::nullopt;
}

// Why one record could not be made: a fault of its form, or an enumeration text outside the
// known values (the list reader skips those records).
struct RecordFault {
  std::string message;
  bool unknownValue = false;
};

// Yields a quoted, ASCII-only JSON string for log lines. Invalid UTF-8 is replaced, where the
// library's default would throw.
std::string Quoted(const std::string& text) { return json(text).dump(-1, ' ', true, json::error_handler_t::replace); }

std::optional<Device> FromEntry(qyx::records::DeviceEntry entry, RecordFault& fault) {
  // Both texts are resolved before anything is moved out of the entry. If both are unknown, the
  // fault names device_type; on success fault is left untouched.
  auto type = DeviceTypeFromText(entry.DeviceType);
  if (!type) {
    fault = {"unknown device_type " + Quoted(entry.DeviceType), true};
    return std::nullopt;
  }
  auto connection = ConnectionTypeFromText(entry.BusType);
  if (!connection) {
    fault = {"unknown connection_type " + Quoted(entry.BusType), true};
    return std::nullopt;
  }
  Device d;
  d.type = *type;
  d.name = std::move(entry.Name);
  d.productID = entry.PID;
  d.vendorID = entry.VID;
  d.serialNumber = std::move(entry.SerialNumber);
  d.dongleSerialNumber = std::move(entry.DongleSN);
  d.connectionType = *connection;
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
  // Tested before parsing, so an oversized body costs no parse. Exactly 4194304 bytes still pass.
  if (text.size() > kMaxDeviceListSize) return qyx::Error{"device list too large"};
  // With exceptions off, malformed text gives a discarded value, which has to be tested before any
  // other use.
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return qyx::Error{"device list is not JSON"};
  if (!document.is_array()) return qyx::Error{"device list is not a JSON array"};
  // One incomplete record fails the list here, before any device is built.
  for (std::size_t index = 0; index < document.size(); ++index) {
    if (auto missing = MissingKey(document[index])) {
      return qyx::Error{"record " + std::to_string(index) + ": " + *missing};
    }
  }
  auto entries = qyx::records::ReadDeviceList(text);
  if (!entries) return qyx::Error{entries.error()};
  DecodedDeviceList out;
  // Entries of type "keyboard", "pen" and "mouse" give two devices and the line: record 1: unknown
  // device_type "pen". Indexes count from 0.
  for (std::size_t index = 0; index < entries->size(); ++index) {
    RecordFault fault;
    if (auto device = FromEntry(std::move((*entries)[index]), fault)) {
      out.devices.push_back(std::move(*device));
    } else {
      out.skipped.push_back("record " + std::to_string(index) + ": " + fault.message);
    }
  }
  return out;
}

qyx::Result<Device> DecodeDevice(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return qyx::Error{"device record is not JSON"};
  if (auto missing = MissingKey(document)) return qyx::Error{*missing};
  auto entry = qyx::records::DeviceEntry::FromJson(text);
  if (!entry) return qyx::Error{entry.error()};
  RecordFault fault;
  auto device = FromEntry(std::move(entry.value()), fault);
  // With no list to carry on with, an unknown enumeration text becomes the error.
  if (!device) return qyx::Error{fault.message};
  return std::move(*device);
}

std::string EncodeDevice(const Device& device) {
  // ordered_json writes keys in the order they are assigned below; plain json would sort them by
  // name.
  nlohmann::ordered_json out;
  out["name"] = device.name;
  out["device_type"] = std::string(ToText(device.type));
  out["pid"] = device.productID;
  out["vid"] = device.vendorID;
  out["sn"] = device.serialNumber;
  out["dongle_sn"] = device.dongleSerialNumber;
  out["connection_type"] = std::string(ToText(device.connectionType));
  // Non-ASCII names are written as they are, and invalid UTF-8 is replaced instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesk::shared
