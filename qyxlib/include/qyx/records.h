#pragma once
// Records that cross between the programs: bodies and replies of the device service's HTTP routes
// and the message of the device notifications.
//
// Writing: fields in the order declared here; "omitempty" fields left out when zero; a byte string
// or list that is not omitempty and holds nothing is written as null; byte strings as Base64
// (standard alphabet, padded).
// Reading (FromJson): keys matched without regard to case, an exact match preferred; unknown keys
// ignored; a missing or null field reads as its zero value; a value of the wrong JSON kind, a
// fraction or out-of-range number for a whole number, or invalid Base64 makes the whole record
// unreadable (the error says which field).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/result.h"

namespace qyx::records {

using Bytes = std::vector<uint8_t>;

// Body of POST /device/send.
struct CommandReq {
  std::string ProductID;      // "product_id"
  std::string SerialNumber;   // "serial_number"
  Bytes Command;              // "command", omitempty
  std::vector<Bytes> Commands;  // "commands", omitempty

  std::string ToJson() const;
  static Result<CommandReq> FromJson(std::string_view text);
  bool operator==(const CommandReq&) const = default;
};

// Reply of POST /device/send.
struct CommandResp {
  Bytes Resp;  // "resp", null when empty

  std::string ToJson() const;
  static Result<CommandResp> FromJson(std::string_view text);
  bool operator==(const CommandResp&) const = default;
};

struct KeyEventButton {
  int64_t ButtonFunction = 0;  // "button_function"
  int64_t SourceKey = 0;       // "source_key"
  std::string TargetKey_1;     // "target_key_1"
  int64_t TargetKey_2 = 0;     // "target_key_2"
  int64_t TargetKey_3 = 0;     // "target_key_3"

  std::string ToJson() const;
  static Result<KeyEventButton> FromJson(std::string_view text);
  bool operator==(const KeyEventButton&) const = default;
};

// Body of POST /device/keyevent.
struct KeyEventCommandReq {
  std::string ProductID;                // "product_id"
  std::string SerialNumber;             // "serial_number"
  std::vector<KeyEventButton> Buttons;  // "buttons", null when empty

  std::string ToJson() const;
  static Result<KeyEventCommandReq> FromJson(std::string_view text);
  bool operator==(const KeyEventCommandReq&) const = default;
};

// Body of POST /device/keyevent/:sn.
struct KeyEventProfileReq {
  std::string Type;            // "type"
  int64_t DisableCmdQ = 0;     // "disable_cmd_Q", omitempty
  int64_t DisableCmdTab = 0;   // "disable_cmd_tab", omitempty
  int64_t CurrentLever = 0;    // "current_lever", omitempty
  int64_t CurrentProfile = 0;  // "current_profile", omitempty

  std::string ToJson() const;
  static Result<KeyEventProfileReq> FromJson(std::string_view text);
  bool operator==(const KeyEventProfileReq&) const = default;
};

struct HWInfoActivity {
  uint8_t ID = 0;         // "id"
  int64_t ShowIndex = 0;  // "show_index"

  std::string ToJson() const;
  static Result<HWInfoActivity> FromJson(std::string_view text);
  bool operator==(const HWInfoActivity&) const = default;
};

struct HWInfoEvent {
  std::string EventName;                    // "event_name"
  bool Is24Clock = false;                   // "is_24_clock", omitempty
  bool WithSecond = false;                  // "with_second", omitempty
  int64_t BatteryStyle = 0;                 // "battery_style", omitempty
  std::vector<HWInfoActivity> Activities;   // "activities", omitempty
  int64_t Interval = 0;                     // "interval", omitempty
  int64_t EventIndex = 0;                   // "event_index", omitempty
  bool IsOLED = false;                      // "is_oled", omitempty

  std::string ToJson() const;
  static Result<HWInfoEvent> FromJson(std::string_view text);
  bool operator==(const HWInfoEvent&) const = default;
};

// Body of POST /event/start and POST /event/stop.
struct HWInfoEventReq {
  std::string ProductID;            // "product_id"
  std::string SerialNumber;         // "serial_number"
  std::vector<HWInfoEvent> Events;  // "events", omitempty
  int64_t Duration = 0;             // "duration", omitempty

  std::string ToJson() const;
  static Result<HWInfoEventReq> FromJson(std::string_view text);
  bool operator==(const HWInfoEventReq&) const = default;
};

// Message of the device.connected / device.disconnected notifications. Every field omitempty.
struct NodeFDDevice {
  std::string Vidpid;          // "vidpid"
  std::string DongleSN;        // "dongleSN"
  std::string DeviceSN;        // "deviceSN"
  std::string Type;            // "type"
  std::string ConnectionType;  // "connection_type"

  std::string ToJson() const;
  static Result<NodeFDDevice> FromJson(std::string_view text);
  bool operator==(const NodeFDDevice&) const = default;
};

// One entry of the GET /device/list reply. Every key is always written. Written by the device
// service; read by the SDK libraries' client and the add-on archive (the archive ignores
// "with_booster", but a value of the wrong kind there makes the list unreadable for every reader).
struct DeviceEntry {
  uint16_t PID = 0;          // "pid"
  uint16_t VID = 0;          // "vid"
  std::string Name;          // "name"
  std::string SerialNumber;  // "sn"
  std::string DongleSN;      // "dongle_sn"
  std::string BusType;       // "connection_type"
  std::string DeviceType;    // "device_type"
  bool WithBooster = false;  // "with_booster"

  std::string ToJson() const;
  static Result<DeviceEntry> FromJson(std::string_view text);
  bool operator==(const DeviceEntry&) const = default;
};

// The whole GET /device/list reply: a JSON list of entries, "[]" when empty. Reading: "null" and
// "[]" are empty, a null entry reads as a zero entry, anything else that is not a list of entries
// is an error (the error says which entry and field).
std::string WriteDeviceList(const std::vector<DeviceEntry>& devices);
Result<std::vector<DeviceEntry>> ReadDeviceList(std::string_view text);

// One input report on its way from a transport to the event handler (in-process only).
struct KeyEventData {
  uint16_t ProductID = 0;
  std::string SerialNumber;
  Bytes Data;
  std::string DongleSN;
  bool IsVornDongle = false;
};

// Base64, standard alphabet with padding.
std::string EncodeBase64(const Bytes& bytes);
Result<Bytes> DecodeBase64(std::string_view text);

}  // namespace qyx::records
