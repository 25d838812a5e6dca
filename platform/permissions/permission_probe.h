#pragma once
// PermissionProbe: which of the three permissions the gear application waits for this user has on
// Linux (nothing is ever requested; no prompt exists):
// - Bluetooth is allowed unless BlueZ answers this user that access is denied. An adapter that is
//   off, rfkill-blocked or absent, or no BlueZ at all, counts as allowed.
// - Listening to input is granted when every hidraw node of the maker (qyx::catalogue::kVendorID)
//   that exists is readable by this user; vacuously when none exists.
// - Posting input is granted when an X display with XTest is reachable or /dev/uinput is
//   writable.
#include <functional>
#include <string>

#include "platform/input/choose.h"

namespace platform::permissions {

// The permissions granted before the first missing one, in the order Bluetooth, listening,
// posting.
enum class Granted { none, bluetooth, bluetoothAndListenEvent, all };

class PermissionProbe {
 public:
  enum class BluezAnswer { allowed, denied };

  // Where the probe looks. The defaults are the real system; tests point them at fixtures.
  struct Environment {
    std::string sysRoot = "/sys";  // class/hidraw
    std::string devRoot = "/dev";  // hidrawN, uinput
    std::function<BluezAnswer()> bluez = &PermissionProbe::askBluez;
    // The desktop input's own checks, which the service's backend choice makes too.
    std::function<bool()> xtestDisplay = &platform::input::XDisplayReachable;
    std::function<bool(const std::string& path)> readable = &PermissionProbe::isReadable;
    std::function<bool(const std::string& path)> writable = &platform::input::UinputWritable;
  };

  PermissionProbe() = default;
  explicit PermissionProbe(Environment environment) : environment_(std::move(environment)) {}

  bool bluetoothAllowed() const;
  bool listenEventGranted() const;
  bool postEventGranted() const;

  // The permissions granted up to the first missing one. Later permissions are not looked at
  // once one is missing.
  Granted check() const;

  // Real answers.
  // GetManagedObjects of org.bluez on the system bus: AccessDenied is `denied`; every other
  // answer (no bus, no BlueZ, time-out, success) is `allowed`.
  static BluezAnswer askBluez();
  static bool isReadable(const std::string& path);

 private:
  Environment environment_;
};

}  // namespace platform::permissions
