/*
 * Hands out four permission records as process-wide shared objects and renders a record as text or
 * as a key-to-flag map. Each accessor returns the same object on every call, which callers that
 * compare by identity rely on; of() therefore maps the probe's answer onto these accessors and
 * builds no record of its own.
 */
#include "SharedLibrary/Model/FDPermission.h"

#include <map>
#include <string>

namespace vesk::shared {

std::shared_ptr<const FDPermission> FDPermission::none() {
  // The heap-held shared_ptr is never deleted, so the record stays usable during static
  // destruction; the language makes this first-use initialisation thread-safe.
  static const auto* record = new std::shared_ptr<const FDPermission>(std::make_shared<FDPermission>(false, false, false));
  return *record;
}
std::shared_ptr<const FDPermission> FDPermission::bluetoothOnly() {
  static const auto* record = new std::shared_ptr<const FDPermission>(std::make_shared<FDPermission>(true, false, false));
  return *record;
}
std::shared_ptr<const FDPermission> FDPermission::bluetoothAndListenEvent() {
  static const auto* record = new std::shared_ptr<const FDPermission>(std::make_shared<FDPermission>(true, true, false));
  return *record;
}
std::shared_ptr<const FDPermission> FDPermission::all() {
  static const auto* record = new std::shared_ptr<const FDPermission>(std::make_shared<FDPermission>(true, true, true));
  return *record;
}

std::shared_ptr<const FDPermission> FDPermission::of(platform::permissions::Granted granted) {
  using platform::permissions::Granted;
  switch (granted) {
    case Granted::none:
      return none();
    case Granted::bluetooth:
      return bluetoothOnly();
    case Granted::bluetoothAndListenEvent:
      return bluetoothAndListenEvent();
    case Granted::all:
      return all();
  }
  // Reached only by a value outside the enumerators above, which counts as nothing granted.
  return none();
}

std::string FDPermission::debugDescription() const {
  auto text = [](bool flag) { return flag ? "true" : "false"; };
  return std::string("bluetooth: ") + text(bluetooth) + ", listenEvent: " + text(listenEvent) +
         ", postEvent: " + text(postEvent);
}

std::map<std::string, bool> FDPermission::toDictionary() const {
  return {{kBluetoothKey, bluetooth}, {kListenEventKey, listenEvent}, {kPostEventKey, postEvent}};
}

}  // namespace vesk::shared
