/*
 * Converts records to and from JSON with one table per record type, whose rows pair a key with a
 * reader and a writer. Parsing runs from ParseRecord to ReadRecord, which finds the row for a key
 * and calls its reader; a list of records leads back into ReadRecord for its items. Writing walks
 * the same table in WriteRecordValue, so the order of the rows is the order of the keys in the
 * output. A failure travels up as a Status, gaining the field name or list index in front on its
 * way.
 */
#include "qyx/records.h"

#include <cstdint>
#include <functional>
#include <limits>

#include "json_util.h"

namespace qyx::records {
namespace {

using ojson = nlohmann::ordered_json;

// One JSON field of record T: its key, how to read a value into the record and how to write it.
template <typename T>
struct Field {
  // Plain function pointers are enough because the lambdas in the field macros capture nothing; a
  // lambda with a capture would not convert.
  const char* key;
  bool omitempty;
  Status (*read)(const ojson& value, T& out);
  // Returns false when the field is left out.
  bool (*write)(const T& in, bool omitempty, ojson& value);
};

Status KindError(const char* want, const ojson& value) {
  return Error{std::string("expected ") + want + ", got " + value.type_name()};
}

// Null counts as absent: the member keeps what it had, which is its T{} value unless another
// spelling of the key was read before. ReadWhole and ReadBool do the same.
Status ReadText(const ojson& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return KindError("text", v);
  out = v.get<std::string>();
  return {};
}

template <typename I>
Status ReadWhole(const ojson& v, I& out) {
  if (v.is_null()) return {};
  // Tested before the general number check because the JSON library stores 1.0 and 1e3 as floats.
  // They are refused even though their value is whole, and so is an integer too large for 64 bits,
  // which the parser also turns into a float.
  if (v.is_number_float()) return Error{"expected a whole number, got " + v.dump()};
  if (!v.is_number()) return KindError("a whole number", v);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Error{"number " + v.dump() + " out of range"};
    out = static_cast<I>(u);
    return {};
  }
  int64_t i = v.get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
    return Error{"number " + v.dump() + " out of range"};
  }
  out = static_cast<I>(i);
  return {};
}

Status ReadBool(const ojson& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return KindError("a boolean", v);
  out = v.get<bool>();
  return {};
}

// Unlike the readers above, null empties the member, matching BytesValue, which writes empty bytes
// as null.
Status ReadBytes(const ojson& v, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return KindError("Base64 text", v);
  auto decoded = DecodeBase64(v.get_ref<const std::string&>());
  if (!decoded) return Error{decoded.error()};
  out = std::move(decoded.value());
  return {};
}

Status ReadBytesList(const ojson& v, std::vector<Bytes>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return KindError("a list", v);
  for (size_t i = 0; i < v.size(); ++i) {
    // A null item becomes an empty entry and is not skipped, so the indexes of the list stay those
    // of the document.
    Bytes b;
    if (Status s = ReadBytes(v[i], b); !s) return Error{"[" + std::to_string(i) + "]: " + s.error()};
    out.push_back(std::move(b));
  }
  return {};
}

// Declared early because the two call each other: ReadRecordList reads its items with ReadRecord,
// and ReadRecord reaches ReadRecordList through the tables.
template <typename T>
Status ReadRecord(const ojson& v, T& out);

template <typename T>
Status ReadRecordList(const ojson& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return KindError("a list", v);
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    // The path grows from the inside out. A text in the second button's source_key ends as: field
    // "buttons": [1].field "source_key": expected a whole number, got string.
    if (Status s = ReadRecord(v[i], item); !s) return Error{"[" + std::to_string(i) + "]." + s.error()};
    out.push_back(std::move(item));
  }
  return {};
}

ojson BytesValue(const Bytes& b) { return b.empty() ? ojson(nullptr) : ojson(EncodeBase64(b)); }

// Has no general definition: a record type needs its own specialization below before it can be
// read or written.
template <typename T>
const std::vector<Field<T>>& Fields();

// Keys are taken in document order, so a later key for the same field wins.
template <typename T>
Status ReadRecord(const ojson& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return KindError("an object", v);
  const auto& fields = Fields<T>();
  for (const auto& [key, value] : v.items()) {
    const Field<T>* match = nullptr;
    // Exact keys are tried over the whole table first, so a row that differs only by case cannot
    // take a key that another row spells exactly.
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (internal::EqualFoldAscii(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped without an error, so a document may carry fields that the record
    // does not have.
    if (!match) continue;
    // A failure stops here with the earlier fields already stored in out. ParseRecord discards
    // that half-filled record and returns only the error.
    if (Status s = match->read(value, out); !s) {
      return Error{std::string("field \"") + match->key + "\": " + s.error()};
    }
  }
  return {};
}

template <typename T>
ojson WriteRecordValue(const T& in) {
  ojson obj = ojson::object();
  for (const auto& f : Fields<T>()) {
    ojson value;
    // A writer that returns false leaves no key at all, which differs from a key holding null.
    if (f.write(in, f.omitempty, value)) obj[f.key] = std::move(value);
  }
  return obj;
}

template <typename T>
std::string WriteRecord(const T& in) {
  // Compact output with non-ASCII text kept as it is. The replace handler puts U+FFFD in place of
  // invalid UTF-8; the library's default would throw from dump.
  return WriteRecordValue(in).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

template <typename T>
Result<T> ParseRecord(std::string_view text) {
  auto parsed = internal::ParseJson<ojson>(text);
  if (!parsed) return Error{parsed.error()};
  T out{};
  if (Status s = ReadRecord(parsed.value(), out); !s) return Error{s.error()};
  return out;
}

// Field helpers, one per member kind.
#define QYX_TEXT(T, M, KEY, OMIT)                                                    \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadText(v, o.M); },                \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && i.M.empty()) return false;                                     \
          v = i.M;                                                                   \
          return true;                                                               \
        }                                                                            \
  }
// With OMIT set, 0 is left out, so a reader of the output cannot tell a zero from a field that was
// not set.
#define QYX_WHOLE(T, M, KEY, OMIT)                                                   \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadWhole(v, o.M); },               \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && i.M == 0) return false;                                        \
          v = i.M;                                                                   \
          return true;                                                               \
        }                                                                            \
  }
#define QYX_BOOL(T, M, KEY, OMIT)                                                    \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadBool(v, o.M); },                \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && !i.M) return false;                                            \
          v = i.M;                                                                   \
          return true;                                                               \
        }                                                                            \
  }
// Without OMIT, empty bytes still produce the key, with null as its value.
#define QYX_BYTES(T, M, KEY, OMIT)                                                   \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadBytes(v, o.M); },               \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && i.M.empty()) return false;                                     \
          v = BytesValue(i.M);                                                       \
          return true;                                                               \
        }                                                                            \
  }
// An empty list is left out or written as null, not as []. Items go straight to EncodeBase64 and
// not through BytesValue, so an empty item does not become null.
#define QYX_BYTES_LIST(T, M, KEY, OMIT)                                              \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadBytesList(v, o.M); },           \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && i.M.empty()) return false;                                     \
          if (i.M.empty()) {                                                         \
            v = nullptr;                                                             \
            return true;                                                             \
          }                                                                          \
          v = ojson::array();                                                        \
          for (const auto& b : i.M) v.push_back(ojson(EncodeBase64(b)));             \
          return true;                                                               \
        }                                                                            \
  }
// Items are written as nested JSON values. Using WriteRecord here would put each one in as quoted
// text.
#define QYX_RECORD_LIST(T, M, KEY, OMIT)                                             \
  Field<T> {                                                                         \
    KEY, OMIT, [](const ojson& v, T& o) { return ReadRecordList(v, o.M); },          \
        [](const T& i, bool omit, ojson& v) {                                        \
          if (omit && i.M.empty()) return false;                                     \
          if (i.M.empty()) {                                                         \
            v = nullptr;                                                             \
            return true;                                                             \
          }                                                                          \
          v = ojson::array();                                                        \
          for (const auto& r : i.M) v.push_back(WriteRecordValue(r));                \
          return true;                                                               \
        }                                                                            \
  }

// The two ids are written even when empty, while command and commands appear only when they hold
// something.
template <>
const std::vector<Field<CommandReq>>& Fields() {
  static const std::vector<Field<CommandReq>> f = {
      QYX_TEXT(CommandReq, ProductID, "product_id", false),
      QYX_TEXT(CommandReq, SerialNumber, "serial_number", false),
      QYX_BYTES(CommandReq, Command, "command", true),
      QYX_BYTES_LIST(CommandReq, Commands, "commands", true),
  };
  return f;
}

template <>
const std::vector<Field<CommandResp>>& Fields() {
  static const std::vector<Field<CommandResp>> f = {
      QYX_BYTES(CommandResp, Resp, "resp", false),
  };
  return f;
}

// target_key_1 is text and its two neighbours are whole numbers, so a number in target_key_1 fails
// with "expected text, got number". This table has to stand before the one for KeyEventCommandReq,
// whose button list uses it.
template <>
const std::vector<Field<KeyEventButton>>& Fields() {
  static const std::vector<Field<KeyEventButton>> f = {
      QYX_WHOLE(KeyEventButton, ButtonFunction, "button_function", false),
      QYX_WHOLE(KeyEventButton, SourceKey, "source_key", false),
      QYX_TEXT(KeyEventButton, TargetKey_1, "target_key_1", false),
      QYX_WHOLE(KeyEventButton, TargetKey_2, "target_key_2", false),
      QYX_WHOLE(KeyEventButton, TargetKey_3, "target_key_3", false),
  };
  return f;
}

template <>
const std::vector<Field<KeyEventCommandReq>>& Fields() {
  static const std::vector<Field<KeyEventCommandReq>> f = {
      QYX_TEXT(KeyEventCommandReq, ProductID, "product_id", false),
      QYX_TEXT(KeyEventCommandReq, SerialNumber, "serial_number", false),
      QYX_RECORD_LIST(KeyEventCommandReq, Buttons, "buttons", false),
  };
  return f;
}

// Only type is sure to be written; each of the other fields disappears from the output at 0.
template <>
const std::vector<Field<KeyEventProfileReq>>& Fields() {
  static const std::vector<Field<KeyEventProfileReq>> f = {
      QYX_TEXT(KeyEventProfileReq, Type, "type", false),
      QYX_WHOLE(KeyEventProfileReq, DisableCmdQ, "disable_cmd_Q", true),
      QYX_WHOLE(KeyEventProfileReq, DisableCmdTab, "disable_cmd_tab", true),
      QYX_WHOLE(KeyEventProfileReq, CurrentLever, "current_lever", true),
      QYX_WHOLE(KeyEventProfileReq, CurrentProfile, "current_profile", true),
  };
  return f;
}

template <>
const std::vector<Field<HWInfoActivity>>& Fields() {
  static const std::vector<Field<HWInfoActivity>> f = {
      QYX_WHOLE(HWInfoActivity, ID, "id", false),
      QYX_WHOLE(HWInfoActivity, ShowIndex, "show_index", false),
  };
  return f;
}

// Its activities use the table of HWInfoActivity, and it is itself an item of HWInfoEventReq, so
// these three tables must keep their order.
template <>
const std::vector<Field<HWInfoEvent>>& Fields() {
  static const std::vector<Field<HWInfoEvent>> f = {
      QYX_TEXT(HWInfoEvent, EventName, "event_name", false),
      QYX_BOOL(HWInfoEvent, Is24Clock, "is_24_clock", true),
      QYX_BOOL(HWInfoEvent, WithSecond, "with_second", true),
      QYX_WHOLE(HWInfoEvent, BatteryStyle, "battery_style", true),
      QYX_RECORD_LIST(HWInfoEvent, Activities, "activities", true),
      QYX_WHOLE(HWInfoEvent, Interval, "interval", true),
      QYX_WHOLE(HWInfoEvent, EventIndex, "event_index", true),
      QYX_BOOL(HWInfoEvent, IsOLED, "is_oled", true),
  };
  return f;
}

template <>
const std::vector<Field<HWInfoEventReq>>& Fields() {
  static const std::vector<Field<HWInfoEventReq>> f = {
      QYX_TEXT(HWInfoEventReq, ProductID, "product_id", false),
      QYX_TEXT(HWInfoEventReq, SerialNumber, "serial_number", false),
      QYX_RECORD_LIST(HWInfoEventReq, Events, "events", true),
      QYX_WHOLE(HWInfoEventReq, Duration, "duration", true),
  };
  return f;
}

// With OMIT on every row, a record whose members are all empty is written as {}.
template <>
const std::vector<Field<NodeFDDevice>>& Fields() {
  static const std::vector<Field<NodeFDDevice>> f = {
      QYX_TEXT(NodeFDDevice, Vidpid, "vidpid", true),
      QYX_TEXT(NodeFDDevice, DongleSN, "dongleSN", true),
      QYX_TEXT(NodeFDDevice, DeviceSN, "deviceSN", true),
      QYX_TEXT(NodeFDDevice, Type, "type", true),
      QYX_TEXT(NodeFDDevice, ConnectionType, "connection_type", true),
  };
  return f;
}

// No row is omitted, so each entry has the same eight keys. Some keys do not follow the member
// names: BusType is "connection_type", and DongleSN is "dongle_sn" here but "dongleSN" in
// NodeFDDevice.
template <>
const std::vector<Field<DeviceEntry>>& Fields() {
  static const std::vector<Field<DeviceEntry>> f = {
      QYX_WHOLE(DeviceEntry, PID, "pid", false),
      QYX_WHOLE(DeviceEntry, VID, "vid", false),
      QYX_TEXT(DeviceEntry, Name, "name", false),
      QYX_TEXT(DeviceEntry, SerialNumber, "sn", false),
      QYX_TEXT(DeviceEntry, DongleSN, "dongle_sn", false),
      QYX_TEXT(DeviceEntry, BusType, "connection_type", false),
      QYX_TEXT(DeviceEntry, DeviceType, "device_type", false),
      QYX_BOOL(DeviceEntry, WithBooster, "with_booster", false),
  };
  return f;
}

}  // namespace

// Starts from an array, so no devices give [] and not the null that an empty list inside a record
// gets.
std::string WriteDeviceList(const std::vector<DeviceEntry>& devices) {
  ojson list = ojson::array();
  for (const auto& d : devices) list.push_back(WriteRecordValue(d));
  return list.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<std::vector<DeviceEntry>> ReadDeviceList(std::string_view text) {
  auto parsed = internal::ParseJson<ojson>(text);
  if (!parsed) return Error{parsed.error()};
  std::vector<DeviceEntry> out;
  // The kind is checked here for the sake of the message: ReadRecordList would fail too, but its
  // text is joined without a separator to suit an index, as in: device list[2].field "pid": and
  // the cause.
  if (!parsed->is_null() && !parsed->is_array()) return Error{"device list: " + KindError("a list", *parsed).error()};
  if (Status s = ReadRecordList(parsed.value(), out); !s) return Error{"device list" + s.error()};
  return out;
}

#define QYX_RECORD_JSON(T)                                                      \
  std::string T::ToJson() const { return WriteRecord(*this); }                 \
  Result<T> T::FromJson(std::string_view text) { return ParseRecord<T>(text); }

// These lines use the tables, so they must follow the specializations of Fields. A new record
// needs both its table above and a line here.
QYX_RECORD_JSON(CommandReq)
QYX_RECORD_JSON(CommandResp)
QYX_RECORD_JSON(KeyEventButton)
QYX_RECORD_JSON(KeyEventCommandReq)
QYX_RECORD_JSON(KeyEventProfileReq)
QYX_RECORD_JSON(HWInfoActivity)
QYX_RECORD_JSON(HWInfoEvent)
QYX_RECORD_JSON(HWInfoEventReq)
QYX_RECORD_JSON(NodeFDDevice)
QYX_RECORD_JSON(DeviceEntry)

}  // namespace qyx::records
