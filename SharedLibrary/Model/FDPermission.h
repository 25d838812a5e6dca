#pragma once
// FDPermission: which of the three permissions the gear application waits for are granted.
// platform/permissions' PermissionProbe works them out on Linux.
#include <map>
#include <memory>
#include <string>

#include "platform/permissions/permission_probe.h"

namespace vesk::shared {

// Immutable. Records compare by identity only: callers test the all-granted state with
// `permission == FDPermission::all()` (the same object), never by the flags.
class FDPermission {
 public:
  FDPermission(bool bluetooth, bool listenEvent, bool postEvent)
      : bluetooth(bluetooth), listenEvent(listenEvent), postEvent(postEvent) {}
  FDPermission(const FDPermission&) = delete;
  FDPermission& operator=(const FDPermission&) = delete;

  const bool bluetooth;
  const bool listenEvent;
  const bool postEvent;

  // The four shared records, each made once on first use and never released.
  static std::shared_ptr<const FDPermission> none();                     // false, false, false
  static std::shared_ptr<const FDPermission> bluetoothOnly();            // true, false, false
  static std::shared_ptr<const FDPermission> bluetoothAndListenEvent();  // true, true, false
  static std::shared_ptr<const FDPermission> all();                      // true, true, true
  // The shared record of what the probe found granted.
  static std::shared_ptr<const FDPermission> of(platform::permissions::Granted granted);

  // "bluetooth: true, listenEvent: true, postEvent: false"
  std::string debugDescription() const;
  // {"kBluetooth": bluetooth, "kListenEvent": listenEvent, "kPostEvent": postEvent}
  std::map<std::string, bool> toDictionary() const;
};

inline constexpr const char* kBluetoothKey = "kBluetooth";
inline constexpr const char* kListenEventKey = "kListenEvent";
inline constexpr const char* kPostEventKey = "kPostEvent";

}  // namespace vesk::shared
