#include "platform/permissions/permission_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "qyx/catalogue.h"

// Last: Xlib defines macros (Status, Bool) that our headers' names would collide with.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::permissions {

namespace {

// The vendor id of a HID_ID line "HID_ID=0003:00000B05:00001A83", if it has one.
std::optional<unsigned long> VendorOfUevent(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    std::string value = line.substr(7);
    auto first = value.find(':');
    auto second = value.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos || second == first + 1) return std::nullopt;
    std::string vendor = value.substr(first + 1, second - first - 1);
    if (vendor.size() > 8) return std::nullopt;
    unsigned long out = 0;
    for (char c : vendor) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      out = out * 16 + static_cast<unsigned long>(digit);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Only BlueZ refusing this user takes the permission away. The adapter's state is not asked: an
// adapter that is switched off (rfkill) or absent still leaves the gate open, so a user with
// Bluetooth off can use the wired devices.
bool PermissionProbe::bluetoothAllowed() const {
  return !environment_.bluez || environment_.bluez() != BluezAnswer::denied;
}

bool PermissionProbe::listenEventGranted() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(environment_.sysRoot) / "class/hidraw", ec)) {
    auto vendor = VendorOfUevent(entry.path() / "device/uevent");
    if (!vendor || *vendor != qyx::catalogue::kVendorID) continue;
    const std::string node = (fs::path(environment_.devRoot) / entry.path().filename()).string();
    std::error_code exists;
    if (!fs::exists(node, exists)) continue;  // only nodes that exist count
    if (!environment_.readable(node)) return false;
  }
  return true;
}

bool PermissionProbe::postEventGranted() const {
  if (environment_.xtestDisplay && environment_.xtestDisplay()) return true;
  return environment_.writable((std::filesystem::path(environment_.devRoot) / "uinput").string());
}

Granted PermissionProbe::check() const {
  if (!bluetoothAllowed()) return Granted::none;
  if (!listenEventGranted()) return Granted::bluetooth;
  if (!postEventGranted()) return Granted::bluetoothAndListenEvent;
  return Granted::all;
}

PermissionProbe::BluezAnswer PermissionProbe::askBluez() {
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.bluez", "/");
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
    proxy->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .withTimeout(std::chrono::seconds(2))
        .storeResultsTo(objects);
  } catch (const sdbus::Error& error) {
    if (error.getName() == "org.freedesktop.DBus.Error.AccessDenied") return BluezAnswer::denied;
  } catch (const std::exception&) {
  }
  return BluezAnswer::allowed;
}

bool PermissionProbe::xtestDisplayReachable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
  XCloseDisplay(display);
  return xtest;
}

bool PermissionProbe::isReadable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0; }

bool PermissionProbe::isWritable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

}  // namespace platform::permissions
