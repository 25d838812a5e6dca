#pragma once
// The distributed notification names of the system, in one table that the device service, the
// add-on, both desktop applications and the hardware monitor inside Ferrodock Zidi read. Every
// name begins with "com.vesk.qyx.event.".
//
// Each row says which application holds the name as a constant: Ferrodock Zidi ("G"), FDUIService
// ("U"). device.wakeup and config.changed have no application constant: Ferrodock Zidi writes
// device.wakeup out at its one use, the wake-up relay, which reads it from here as well.
#include <cstddef>
#include <string_view>

namespace platform::notify::names {

inline constexpr std::string_view kEventPrefix = "com.vesk.qyx.event.";

enum class Notification {
  appCheckEULA,
  appAgreeEULA,
  appDisagreeEULA,
  appPermission,
  screenRecordingRequest,
  hardwareStartObserver,
  hardwareStopObserver,
  hardwareCPUUsage,
  hardwareCPUTemperature,
  hardwareGPUUsage,
  hardwareRAMUsage,
  settingLogEnable,
  settingLogDisable,
  deviceConnected,
  deviceDisconnected,
  devicePageOpen,
  showToast,
  configChanged,
  deviceWakeup,
};

// Which application holds a name as a constant.
enum NotificationHolder : unsigned { kHeldByNone = 0, kHeldByZidi = 1u << 0, kHeldByUI = 1u << 1 };

struct NotificationNameRow {
  Notification id;
  std::string_view constant;  // the constant's name in the applications ("" when none holds it)
  std::string_view name;      // the full notification name
  unsigned heldBy;            // NotificationHolder bits
};

// In the order of the enumeration; the checks below keep it so.
inline constexpr NotificationNameRow kNotificationNames[] = {
    {Notification::appCheckEULA, "eventAppCheckEULA", "com.vesk.qyx.event.app.checkeula", kHeldByUI},
    {Notification::appAgreeEULA, "eventAppAgreeEULA", "com.vesk.qyx.event.app.agreeeula", kHeldByZidi | kHeldByUI},
    {Notification::appDisagreeEULA, "eventAppDisagreeEULA", "com.vesk.qyx.event.app.disagreeeula",
     kHeldByZidi | kHeldByUI},
    {Notification::appPermission, "eventAppPermission", "com.vesk.qyx.event.app.permission", kHeldByZidi | kHeldByUI},
    {Notification::screenRecordingRequest, "eventScreenRecordingRequest",
     "com.vesk.qyx.event.app.permission.screenrecording.request", kHeldByUI},
    {Notification::hardwareStartObserver, "eventHardwareStartObserver", "com.vesk.qyx.event.hardware.startobserver",
     kHeldByZidi},
    {Notification::hardwareStopObserver, "eventHardwareStopObserver", "com.vesk.qyx.event.hardware.stopobserver",
     kHeldByZidi},
    {Notification::hardwareCPUUsage, "eventHardwareCPUUsage", "com.vesk.qyx.event.hardware.cpuusage", kHeldByZidi},
    {Notification::hardwareCPUTemperature, "eventHardwareCPUTemperature",
     "com.vesk.qyx.event.hardware.cputemperature", kHeldByZidi},
    {Notification::hardwareGPUUsage, "eventHardwareGPUUsage", "com.vesk.qyx.event.hardware.gpuusage", kHeldByZidi},
    {Notification::hardwareRAMUsage, "eventHardwareRAMUsage", "com.vesk.qyx.event.hardware.ramusage", kHeldByZidi},
    {Notification::settingLogEnable, "eventSettingLogEnable", "com.vesk.qyx.event.setting.log.enable",
     kHeldByZidi | kHeldByUI},
    {Notification::settingLogDisable, "eventSettingLogDisable", "com.vesk.qyx.event.setting.log.disable",
     kHeldByZidi | kHeldByUI},
    {Notification::deviceConnected, "eventDeviceConnected", "com.vesk.qyx.event.device.connected",
     kHeldByZidi | kHeldByUI},
    {Notification::deviceDisconnected, "eventDeviceDisconnected", "com.vesk.qyx.event.device.disconnected",
     kHeldByZidi | kHeldByUI},
    {Notification::devicePageOpen, "eventDevicePageOpen", "com.vesk.qyx.event.devicepage.open",
     kHeldByZidi | kHeldByUI},
    {Notification::showToast, "eventShowToast", "com.vesk.qyx.event.showtoast", kHeldByZidi},
    {Notification::configChanged, "", "com.vesk.qyx.event.config.changed", kHeldByNone},
    {Notification::deviceWakeup, "", "com.vesk.qyx.event.device.wakeup", kHeldByNone},
};

inline constexpr std::size_t kNotificationCount = std::size(kNotificationNames);

constexpr const NotificationNameRow& notificationRow(Notification id) {
  return kNotificationNames[static_cast<std::size_t>(id)];
}

// The full name of a notification (NUL-terminated: every name is a literal).
constexpr std::string_view notificationName(Notification id) { return notificationRow(id).name; }

namespace internal {
constexpr bool NotificationTableIsSound() {
  for (std::size_t i = 0; i < kNotificationCount; ++i) {
    const auto& row = kNotificationNames[i];
    if (static_cast<std::size_t>(row.id) != i) return false;
    if (row.name.substr(0, kEventPrefix.size()) != kEventPrefix || row.name.size() == kEventPrefix.size()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kNotificationNames[j].name == row.name) return false;
      if (!row.constant.empty() && kNotificationNames[j].constant == row.constant) return false;
    }
  }
  return static_cast<std::size_t>(Notification::deviceWakeup) + 1 == kNotificationCount;
}
}  // namespace internal
static_assert(internal::NotificationTableIsSound(),
              "notification table: rows in enumeration order, names unique and under the event prefix");

// The constants, as the applications name them.
inline constexpr std::string_view eventAppCheckEULA = notificationName(Notification::appCheckEULA);
inline constexpr std::string_view eventAppAgreeEULA = notificationName(Notification::appAgreeEULA);
inline constexpr std::string_view eventAppDisagreeEULA = notificationName(Notification::appDisagreeEULA);
inline constexpr std::string_view eventAppPermission = notificationName(Notification::appPermission);
inline constexpr std::string_view eventScreenRecordingRequest = notificationName(Notification::screenRecordingRequest);
inline constexpr std::string_view eventHardwareStartObserver = notificationName(Notification::hardwareStartObserver);
inline constexpr std::string_view eventHardwareStopObserver = notificationName(Notification::hardwareStopObserver);
inline constexpr std::string_view eventHardwareCPUUsage = notificationName(Notification::hardwareCPUUsage);
inline constexpr std::string_view eventHardwareCPUTemperature = notificationName(Notification::hardwareCPUTemperature);
inline constexpr std::string_view eventHardwareGPUUsage = notificationName(Notification::hardwareGPUUsage);
inline constexpr std::string_view eventHardwareRAMUsage = notificationName(Notification::hardwareRAMUsage);
inline constexpr std::string_view eventSettingLogEnable = notificationName(Notification::settingLogEnable);
inline constexpr std::string_view eventSettingLogDisable = notificationName(Notification::settingLogDisable);
inline constexpr std::string_view eventDeviceConnected = notificationName(Notification::deviceConnected);
inline constexpr std::string_view eventDeviceDisconnected = notificationName(Notification::deviceDisconnected);
inline constexpr std::string_view eventDevicePageOpen = notificationName(Notification::devicePageOpen);
inline constexpr std::string_view eventShowToast = notificationName(Notification::showToast);
inline constexpr std::string_view eventConfigChanged = notificationName(Notification::configChanged);
inline constexpr std::string_view eventDeviceWakeup = notificationName(Notification::deviceWakeup);

}  // namespace platform::notify::names
