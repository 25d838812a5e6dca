/*
 * Gives devices a text id, an equality and a hash, where the hash uses only one of the two fields
 * equality compares.
 */
#include "FDUIService/ViewModel/DeviceIdentity.h"

#include <functional>

namespace fdui {

std::string DeviceId(const Device& device) { return std::to_string(device.productID) + device.serialNumber; }

bool SameDevice(const Device& a, const Device& b) {
  return a.serialNumber == b.serialNumber && a.connectionType == b.connectionType;
}

std::size_t DeviceHash::operator()(const Device& device) const {
  return std::hash<std::string>()(device.serialNumber);
}

}  // namespace fdui
