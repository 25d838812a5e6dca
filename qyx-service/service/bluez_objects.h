#pragma once
// Reading what org.bluez sends: the object tree of GetManagedObjects and the property sets of
// PropertiesChanged. Everything arrives from another process, so every property is type-checked
// before it is read, and values and lists are bounded; an entry of the wrong type reads as absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/Types.h>

namespace qyx::service::bluetooth::bluez {

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

// A characteristic value longer than the largest attribute value (512 bytes) is refused.
inline constexpr size_t kMaxValueBytes = 512;
// More UUIDs than this on one device are not looked at.
inline constexpr size_t kMaxUUIDs = 256;

struct Adapter {
  std::string path;
  bool powered = false;
};

struct Device {
  std::string path;
  std::string name;
  bool connected = false;
  bool services_resolved = false;
  std::vector<std::string> uuids;  // lower-cased
};

struct Service {
  std::string path;
  std::string device;
  std::string uuid;  // lower-cased
};

struct Characteristic {
  std::string path;
  std::string service;
  std::string uuid;  // lower-cased
};

struct Tree {
  std::vector<Adapter> adapters;
  std::vector<Device> devices;
  std::vector<Service> services;
  std::vector<Characteristic> characteristics;
};

// The objects in path order; objects missing what identifies them (a service's device, a
// characteristic's service or UUID) are left out.
Tree DecodeManagedObjects(const ManagedObjects& objects);

// Typed reads of one property; nullopt when absent or of another type.
std::optional<bool> BoolProperty(const Properties& properties, const std::string& key);
std::optional<std::string> TextProperty(const Properties& properties, const std::string& key);
// "Value" (ay) within kMaxValueBytes.
std::optional<std::vector<uint8_t>> ValueProperty(const Properties& properties);

// Updates a device from a PropertiesChanged set of Device1.
void ApplyDeviceProperties(Device& device, const Properties& properties);

std::string Lower(std::string text);

}  // namespace qyx::service::bluetooth::bluez
