#pragma once
// FDPermission: which of the three permissions the gear application waits for are granted, and
// PermissionProbe, which works them out on Linux.
#include <functional>
#include <map>
#include <memory>
#include <string>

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

  // "bluetooth: true, listenEvent: true, postEvent: false"
  std::string debugDescription() const;
  // {"kBluetooth": bluetooth, "kListenEvent": listenEvent, "kPostEvent": postEvent}
  std::map<std::string, bool> toDictionary() const;
};

inline constexpr const char* kBluetoothKey = "kBluetooth";
inline constexpr const char* kListenEventKey = "kListenEvent";
inline constexpr const char* kPostEventKey = "kPostEvent";

// The three permissions as Linux has them (nothing is ever requested; no prompt exists):
// - Bluetooth is allowed unless BlueZ answers this user that access is denied. An adapter that is
//   off, rfkill-blocked or absent, or no BlueZ at all, counts as allowed.
// - Listening to input is granted when every hidraw node of the maker (vendor 0x0B05) that
//   exists is readable by this user; vacuously when none exists.
// - Posting input is granted when an X display with XTest is reachable or /dev/uinput is
//   writable.
class PermissionProbe {
 public:
  enum class BluezAnswer { allowed, denied };

  // Where the probe looks. The defaults are the real system; tests point them at fixtures.
  struct Environment {
    std::string sysRoot = "/sys";  // class/hidraw
    std::string devRoot = "/dev";  // hidrawN, uinput
    std::function<BluezAnswer()> bluez = &PermissionProbe::askBluez;
    std::function<bool()> xtestDisplay = &PermissionProbe::xtestDisplayReachable;
    std::function<bool(const std::string& path)> readable = &PermissionProbe::isReadable;
    std::function<bool(const std::string& path)> writable = &PermissionProbe::isWritable;
  };

  PermissionProbe() = default;
  explicit PermissionProbe(Environment environment) : environment_(std::move(environment)) {}

  bool bluetoothAllowed() const;
  bool listenEventGranted() const;
  bool postEventGranted() const;

  // The shared record of the first missing permission in the order Bluetooth, listening,
  // posting (none, bluetoothOnly, bluetoothAndListenEvent), or all. Later permissions are not
  // looked at once one is missing.
  std::shared_ptr<const FDPermission> check() const;

  // Real answers.
  // GetManagedObjects of org.bluez on the system bus: AccessDenied is `denied`; every other
  // answer (no bus, no BlueZ, time-out, success) is `allowed`.
  static BluezAnswer askBluez();
  // An X display (DISPLAY) opens and has the XTEST extension.
  static bool xtestDisplayReachable();
  static bool isReadable(const std::string& path);
  static bool isWritable(const std::string& path);

 private:
  Environment environment_;
};

}  // namespace vesk::shared
