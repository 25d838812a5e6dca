#pragma once
// The fixed catalogue of supported products (vendor 0x0B05). Every table is built once, on first
// use, from one source table; the rows depend on the program flavour this library was built for.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qyx/result.h"

namespace qyx::catalogue {

inline constexpr uint16_t kVendorID = 0x0B05;

// 1 = USB ("usb", "wireless" and "vorn" rows), 2 = Bluetooth; 0 only in an empty VeskDevice.
using BusType = int64_t;
inline constexpr BusType kBusTypeUSB = 1;
inline constexpr BusType kBusTypeBluetooth = 2;

// One of "usb", "vorn", "wireless", "bluetooth" (empty in an empty VeskDevice).
using ConnectionType = std::string;
inline constexpr const char* kConnectionUSB = "usb";
inline constexpr const char* kConnectionVorn = "vorn";
inline constexpr const char* kConnectionWireless = "wireless";
inline constexpr const char* kConnectionBluetooth = "bluetooth";

// Kind texts of DeviceKindList.
inline constexpr const char* kKindKeyboard = "2";
inline constexpr const char* kKindMouse = "1";

struct VeskDevice {
  uint16_t ProductID = 0;
  uint16_t VendorID = 0;
  std::string Name;
  ::qyx::catalogue::BusType BusType = 0;
  ::qyx::catalogue::ConnectionType ConnectionType;

  // {"product_id":..,"vendor_id":..,"name":..,"bus_type":..,"connection_type":..}
  std::string ToJson() const;
  static Result<VeskDevice> FromJson(std::string_view text);
  bool operator==(const VeskDevice&) const = default;
};

// A lookup result: the empty value and found == false when the key has no row.
template <typename V>
struct Found {
  V value{};
  bool found = false;
};

// A read-only map. Text-keyed tables take the plain decimal product id ("6787"); other forms
// ("06787", "+6787") find nothing.
template <typename K, typename V>
class Table {
 public:
  using Map = std::map<K, V, std::less<>>;
  explicit Table(Map rows) : rows_(std::move(rows)) {}

  template <typename Key>
  Found<V> Get(const Key& key) const {
    auto it = rows_.find(key);
    if (it == rows_.end()) return {};
    return {it->second, true};
  }
  size_t size() const { return rows_.size(); }
  const Map& rows() const { return rows_; }

 private:
  Map rows_;
};

using PidTable = Table<uint16_t, std::string>;
using StrPidTable = Table<std::string, std::string>;

const PidTable& DeviceKindList();                         // kind "2"/"1"
const StrPidTable& DeviceKindListByStrPid();              // kind by decimal text
const PidTable& VeskDeviceNames();                        // display name
const Table<std::string, int64_t>& DeviceParamByStrPid(); // keyboard rows only
const PidTable& DeviceModelList();                        // "DEVICE_KQ20" ...
const Table<uint16_t, VeskDevice>& SupportedDevices();    // every served product id
#if defined(QYX_FLAVOUR_KEYBOARD_SDK)
const StrPidTable& DeviceModelListByStrPid();
#endif
#if defined(QYX_FLAVOUR_KEYBOARD_SDK) || defined(QYX_FLAVOUR_MOUSE_SDK)
const StrPidTable& DeviceConnectionTypeByStrPid();        // the SDK's own connection types
#endif

}  // namespace qyx::catalogue
