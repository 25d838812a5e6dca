#pragma once
// What FDUIService adds to the shared Device record: an id for list entries, equality and a hash.
#include <cstddef>
#include <string>

#include "SharedLibrary/Model/Device.h"

namespace fdui {

using vesk::shared::Device;

// The product id in decimal followed by the serial number (6789, "N1" → "6789N1").
std::string DeviceId(const Device& device);

// Same serial number and same connection type; name, ids, kind and receiver serial do not count.
bool SameDevice(const Device& a, const Device& b);

// The serial number alone, so equal devices hash alike.
struct DeviceHash {
  std::size_t operator()(const Device& device) const;
};
struct DeviceEqual {
  bool operator()(const Device& a, const Device& b) const { return SameDevice(a, b); }
};

}  // namespace fdui
