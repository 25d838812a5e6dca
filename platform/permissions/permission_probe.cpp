#include "platform/permissions/permission_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/hotplug/hid_id.h"
#include "qyx/catalogue.h"

namespace platform::permissions {

namespace {

// The vendor id of the uevent file's HID_ID line ("HID_ID=0003:00000B05:00001A83"), if it has one.
std::optional<uint16_t> VendorOfUevent(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("HID_ID=", 0) != 0) continue;
    const auto id = platform::hotplug::ParseHidId(std::string_view(line).substr(7));
    if (!id) return std::nullopt;
    return id->vendor_id;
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

bool PermissionProbe::isReadable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0; }

}  // namespace platform::permissions
