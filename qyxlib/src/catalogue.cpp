/*
 * Holds one row per product id and builds lookup tables from these rows, keyed by the id as a
 * number or as decimal text. Build macros choose which rows count and which connection type they
 * show; ByPid and ByStrPid apply the row choice and skip rows without a kind, while
 * SupportedDevices keeps those too. Each table is built on the first call of its accessor and then
 * shared by reference. The device record also converts to JSON and back.
 */
#include "qyx/catalogue.h"

#include <array>

#include "json_util.h"

namespace qyx::catalogue {
namespace {

// The products this system knows. Every table of this file is derived from these rows, so the
// per-flavour differences live in the columns below and nowhere else.
struct SourceRow {
  uint16_t pid;
  const char* kind;   // nullptr: no kind/model/name rows (receiver and bootloaders)
  const char* model;
  int64_t param;      // 0: not a keyboard
  const char* catalogue_type;
  BusType bus;
  const char* sdk_type;  // nullptr: no SDK connection-type row
  const char* name;      // for rows without a kind; product rows take their model's display name
  bool in_mouse_sdk;     // the mouse SDK's catalogue lacks some rows
  bool in_addon;         // the add-on carries an older, shorter catalogue
  const char* older_type;  // catalogue type in the mouse SDK and add-on builds, nullptr: same
};

// A row with a kind also needs a model and an SDK type, since the tables turn these pointers into
// std::string without a null check; a row without a kind needs a name.
constexpr std::array<SourceRow, 16> kRows = {{
    {6787, kKindKeyboard, "DEVICE_KQ20", 7, kConnectionUSB, kBusTypeUSB, kConnectionUSB, nullptr, true, true, nullptr},
    {6789, kKindKeyboard, "DEVICE_KQ20", 7, kConnectionVorn, kBusTypeUSB, kConnectionWireless, nullptr, true, true,
     kConnectionWireless},
    {6791, kKindKeyboard, "DEVICE_KQ20", 7, kConnectionBluetooth, kBusTypeBluetooth, kConnectionBluetooth, nullptr, true,
     true, nullptr},
    {7204, kKindKeyboard, "DEVICE_KQ50", 7, kConnectionUSB, kBusTypeUSB, kConnectionUSB, nullptr, true, false, nullptr},
    {6975, kKindKeyboard, "DEVICE_KQ30", 7, kConnectionUSB, kBusTypeUSB, kConnectionUSB, nullptr, true, true, nullptr},
    {6978, kKindKeyboard, "DEVICE_KQ30", 7, kConnectionWireless, kBusTypeUSB, kConnectionWireless, nullptr, true, true,
     nullptr},
    {6977, kKindKeyboard, "DEVICE_KQ30", 7, kConnectionBluetooth, kBusTypeBluetooth, kConnectionBluetooth, nullptr, true,
     true, nullptr},
    {6916, kKindKeyboard, "DEVICE_KR40", 3, kConnectionUSB, kBusTypeUSB, kConnectionUSB, nullptr, true, true, nullptr},
    {6918, kKindKeyboard, "DEVICE_KR40", 3, kConnectionWireless, kBusTypeUSB, kConnectionWireless, nullptr, true, true,
     nullptr},
    {6920, kKindKeyboard, "DEVICE_KR40", 3, kConnectionBluetooth, kBusTypeBluetooth, kConnectionBluetooth, nullptr, true,
     true, nullptr},
    {6802, kKindMouse, "DEVICE_MZ60", 0, kConnectionUSB, kBusTypeUSB, kConnectionUSB, nullptr, true, true, nullptr},
    {6804, kKindMouse, "DEVICE_MZ60", 0, kConnectionWireless, kBusTypeUSB, kConnectionWireless, nullptr, true, true,
     nullptr},
    {6806, kKindMouse, "DEVICE_MZ60", 0, kConnectionBluetooth, kBusTypeBluetooth, kConnectionBluetooth, nullptr, true,
     true, nullptr},
    {6862, nullptr, nullptr, 0, kConnectionVorn, kBusTypeUSB, nullptr, "Vorn Dongle", true, true, nullptr},
    {6863, nullptr, nullptr, 0, kConnectionVorn, kBusTypeUSB, nullptr, "Vorn Dongle Bootloader", false, false, nullptr},
    {6976, nullptr, nullptr, 0, kConnectionUSB, kBusTypeUSB, nullptr, "VESK Bootloader", true, false, nullptr},
}};

struct ModelName {
  const char* model;
  const char* name;
};
constexpr std::array<ModelName, 4> kModelNames = {{
    {"DEVICE_KQ20", "VESK Strata K2 Keyboard"},
    {"DEVICE_KQ50", "VESK Strata K2 Keyboard"},
    {"DEVICE_KQ30", "VESK Falcata K3 Keyboard"},
    {"DEVICE_KR40", "VESK Halberd R4 Keyboard"},
}};
constexpr ModelName kMouseName = {"DEVICE_MZ60", "VESK Sabre M6 Mouse"};

// A model absent from kModelNames gets the mouse's name, so a new keyboard model needs an entry
// there to show its own. The text is compared, not the pointers.
const char* DisplayName(const char* model) {
  for (const auto& m : kModelNames) {
    if (std::string_view(m.model) == model) return m.name;
  }
  return kMouseName.name;
}

#if defined(QYX_FLAVOUR_MOUSE_SDK)
constexpr bool kOlderRows = true;
bool InBuild(const SourceRow& r) { return r.in_mouse_sdk; }
#elif defined(QYX_FLAVOUR_ADDON)
constexpr bool kOlderRows = true;
bool InBuild(const SourceRow& r) { return r.in_addon; }
#else
constexpr bool kOlderRows = false;
// With neither macro set all 16 rows count; the mouse SDK build leaves out 6863, and the add-on
// build leaves out 7204, 6863 and 6976.
bool InBuild(const SourceRow&) { return true; }
#endif

// Product 6789 shows kConnectionWireless in the mouse SDK and add-on builds and kConnectionVorn
// otherwise; rows with a null older_type show the same type in every build.
const char* CatalogueType(const SourceRow& r) {
  return (kOlderRows && r.older_type) ? r.older_type : r.catalogue_type;
}

// pick is called only for rows with a kind, so it may turn kind or model into a string without
// checking for null.
template <typename V, typename Pick>
PidTable::Map ByPid(Pick pick) {
  PidTable::Map m;
  for (const auto& r : kRows) {
    if (InBuild(r) && r.kind) m.emplace(r.pid, pick(r));
  }
  return m;
}

template <typename V, typename Pick>
typename Table<std::string, V>::Map ByStrPid(Pick pick, bool keyboards_only = false) {
  typename Table<std::string, V>::Map m;
  for (const auto& r : kRows) {
    if (!InBuild(r) || !r.kind) continue;
    if (keyboards_only && std::string_view(r.kind) != kKindKeyboard) continue;
    m.emplace(std::to_string(r.pid), pick(r));
  }
  return m;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text. Invalid UTF-8 in a string is replaced on output instead of making dump throw.
std::string VeskDevice::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["product_id"] = ProductID;
  j["vendor_id"] = VendorID;
  j["name"] = Name;
  j["bus_type"] = BusType;
  j["connection_type"] = ConnectionType;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Unknown keys are ignored and absent ones keep the member's default. A JSON null as the whole
// text gives a default device; the first bad value ends the conversion with an error that names
// the field.
Result<VeskDevice> VeskDevice::FromJson(std::string_view text) {
  auto parsed = internal::ParseJson<nlohmann::json>(text);
  if (!parsed) return Error{parsed.error()};
  const auto& j = parsed.value();
  if (j.is_null()) return VeskDevice{};
  if (!j.is_object()) return Error{"expected an object"};
  VeskDevice d;
  // Accepts whole JSON numbers within lo..hi and leaves out untouched on null, so a null number
  // field ends up as the 0 that n starts with. A value written as 1.0 is held as a float and
  // refused.
  auto whole = [](const nlohmann::json& v, int64_t lo, int64_t hi, int64_t& out) -> bool {
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      // Compared as unsigned before the cast, because 9223372036854775808 does not fit int64_t.
      // For an id, 65535 passes and 65536 is refused.
      if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    if (!v.is_number_integer()) return false;
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return false;
    out = i;
    return true;
  };
  for (const auto& [key, value] : j.items()) {
    int64_t n = 0;
    if (internal::EqualFoldAscii(key, "product_id")) {
      if (!whole(value, 0, 0xFFFF, n)) return Error{"field \"product_id\": bad value " + value.dump()};
      d.ProductID = static_cast<uint16_t>(n);
    } else if (internal::EqualFoldAscii(key, "vendor_id")) {
      if (!whole(value, 0, 0xFFFF, n)) return Error{"field \"vendor_id\": bad value " + value.dump()};
      d.VendorID = static_cast<uint16_t>(n);
    } else if (internal::EqualFoldAscii(key, "bus_type")) {
      if (!whole(value, INT64_MIN, INT64_MAX, n)) return Error{"field \"bus_type\": bad value " + value.dump()};
      d.BusType = n;
    } else if (internal::EqualFoldAscii(key, "name") || internal::EqualFoldAscii(key, "connection_type")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return Error{"field \"" + key + "\": expected text"};
      (internal::EqualFoldAscii(key, "name") ? d.Name : d.ConnectionType) = value.get<std::string>();
    }
  }
  return d;
}

const PidTable& DeviceKindList() {
  static const PidTable t(ByPid<std::string>([](const SourceRow& r) { return std::string(r.kind); }));
  return t;
}

const StrPidTable& DeviceKindListByStrPid() {
  static const StrPidTable t(ByStrPid<std::string>([](const SourceRow& r) { return std::string(r.kind); }));
  return t;
}

const PidTable& VeskDeviceNames() {
  static const PidTable t(ByPid<std::string>([](const SourceRow& r) { return std::string(DisplayName(r.model)); }));
  return t;
}

const Table<std::string, int64_t>& DeviceParamByStrPid() {
  // The final true limits the table to keyboards, because mouse rows carry 0 as param: "6787"
  // gives 7, "6916" gives 3 and "6802" has no entry.
  static const Table<std::string, int64_t> t(ByStrPid<int64_t>([](const SourceRow& r) { return r.param; }, true));
  return t;
}

const PidTable& DeviceModelList() {
  static const PidTable t(ByPid<std::string>([](const SourceRow& r) { return std::string(r.model); }));
  return t;
}

const Table<uint16_t, VeskDevice>& SupportedDevices() {
  static const Table<uint16_t, VeskDevice> t([] {
    Table<uint16_t, VeskDevice>::Map m;
    for (const auto& r : kRows) {
      if (!InBuild(r)) continue;
      VeskDevice d;
      d.ProductID = r.pid;
      d.VendorID = kVendorID;
      // Rows without a kind have a null model, which DisplayName cannot compare, so they take
      // their own name, such as "Vorn Dongle" for 6862.
      d.Name = r.kind ? DisplayName(r.model) : r.name;
      d.BusType = r.bus;
      d.ConnectionType = CatalogueType(r);
      m.emplace(r.pid, std::move(d));
    }
    return m;
  }());
  return t;
}

#if defined(QYX_FLAVOUR_KEYBOARD_SDK)
const StrPidTable& DeviceModelListByStrPid() {
  static const StrPidTable t(ByStrPid<std::string>([](const SourceRow& r) { return std::string(r.model); }));
  return t;
}
#endif

#if defined(QYX_FLAVOUR_KEYBOARD_SDK) || defined(QYX_FLAVOUR_MOUSE_SDK)
// Reads sdk_type, not the catalogue type: 6789 gives kConnectionWireless here even where
// SupportedDevices gives kConnectionVorn. The rows with a null sdk_type have no kind either, so
// ByStrPid skips them before the lambda could build a string from null.
const StrPidTable& DeviceConnectionTypeByStrPid() {
  static const StrPidTable t(ByStrPid<std::string>([](const SourceRow& r) { return std::string(r.sdk_type); }));
  return t;
}
#endif

}  // namespace qyx::catalogue
