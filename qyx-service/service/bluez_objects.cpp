/*
 * Turns the property maps that BlueZ publishes over D-Bus into plain adapter, device, service and
 * characteristic records. DecodeManagedObjects builds a whole tree from one object snapshot, while
 * ApplyDeviceProperties merges a property map into a Device and also fills each new one during
 * that decode. Reads go through helpers that yield nullopt instead of throwing when a property is
 * absent or has another type, so one bad entry doesn't abort the rest.
 */
#include "qyx-service/service/bluez_objects.h"

#include <algorithm>
#include <exception>

namespace qyx::service::bluetooth::bluez {
namespace {

template <typename T>
std::optional<T> Typed(const Properties& properties, const std::string& key) {
  auto it = properties.find(key);
  if (it == properties.end()) return std::nullopt;
  try {
    // The type must match exactly: an object path isn't accepted as a string, which is why
    // PathProperty asks for sdbus::ObjectPath and converts afterwards.
    if (!it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> PathProperty(const Properties& properties, const std::string& key) {
  auto path = Typed<sdbus::ObjectPath>(properties, key);
  if (!path) return std::nullopt;
  return std::string(*path);
}

// The result points into the given map, so it is usable only while that map lives unchanged.
const Properties* Find(const Interfaces& interfaces, const char* name) {
  auto it = interfaces.find(name);
  return it == interfaces.end() ? nullptr : &it->second;
}

}  // namespace

// Folds ASCII letters only, independent of locale, so "180F" becomes "180f" and other bytes pass
// through.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

std::optional<bool> BoolProperty(const Properties& properties, const std::string& key) {
  return Typed<bool>(properties, key);
}

std::optional<std::string> TextProperty(const Properties& properties, const std::string& key) {
  return Typed<std::string>(properties, key);
}

std::optional<std::vector<uint8_t>> ValueProperty(const Properties& properties) {
  auto it = properties.find("Value");
  if (it == properties.end()) return std::nullopt;
  try {
    if (!it->second.containsValueOfType<std::vector<uint8_t>>()) return std::nullopt;
    auto value = it->second.get<std::vector<uint8_t>>();
    // An oversized value is rejected whole, not truncated; exactly kMaxValueBytes still passes.
    if (value.size() > kMaxValueBytes) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Absent or mistyped properties leave their fields untouched, so a partial map is fine.
void ApplyDeviceProperties(Device& device, const Properties& properties) {
  if (auto name = TextProperty(properties, "Name")) device.name = *name;
  if (auto connected = BoolProperty(properties, "Connected")) device.connected = *connected;
  if (auto resolved = BoolProperty(properties, "ServicesResolved")) device.services_resolved = *resolved;
  if (auto uuids = Typed<std::vector<std::string>>(properties, "UUIDs")) {
    // A UUID list replaces the old one, cut to its first kMaxUUIDs entries; an empty list clears
    // it.
    if (uuids->size() > kMaxUUIDs) uuids->resize(kMaxUUIDs);
    device.uuids.clear();
    for (auto& uuid : *uuids) device.uuids.push_back(Lower(std::move(uuid)));
  }
}

Tree DecodeManagedObjects(const ManagedObjects& objects) {
  Tree tree;
  for (const auto& [path, interfaces] : objects) {
    // The interface checks are independent, so one path can add to several lists.
    if (const Properties* adapter = Find(interfaces, kAdapterInterface)) {
      tree.adapters.push_back({path, BoolProperty(*adapter, "Powered").value_or(false)});
    }
    if (const Properties* device = Find(interfaces, kDeviceInterface)) {
      Device d;
      d.path = path;
      ApplyDeviceProperties(d, *device);
      tree.devices.push_back(std::move(d));
    }
    if (const Properties* service = Find(interfaces, kServiceInterface)) {
      auto device_path = PathProperty(*service, "Device");
      auto uuid = TextProperty(*service, "UUID");
      // Entries lacking a parent path or UUID are dropped; whether the parent itself was decoded
      // isn't checked.
      if (device_path && uuid) tree.services.push_back({path, *device_path, Lower(*uuid)});
    }
    if (const Properties* characteristic = Find(interfaces, kCharacteristicInterface)) {
      auto service_path = PathProperty(*characteristic, "Service");
      auto uuid = TextProperty(*characteristic, "UUID");
      if (service_path && uuid) tree.characteristics.push_back({path, *service_path, Lower(*uuid)});
    }
  }
  return tree;
}

}  // namespace qyx::service::bluetooth::bluez
