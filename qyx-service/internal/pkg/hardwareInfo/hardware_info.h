#pragma once
// Hardware values for the keyboard displays' activity report. The gear application's hardware
// monitor posts CPU usage, CPU temperature, GPU usage and RAM usage as notifications; the
// observers store the last value of each. The service asks the monitor to start and stop
// sampling with the startobserver and stopobserver notifications.
#include <stop_token>
#include <vector>

#include "platform/notify/notification_names.h"
#include "platform/notify/notify.h"
#include "qyx-service/internal/pkg/hardwareInfo/hardware_values.h"
#include "qyx/result.h"

namespace qyx::hardwareInfo {

inline constexpr const char* kStartObserver = platform::notify::names::eventHardwareStartObserver.data();
inline constexpr const char* kStopObserver = platform::notify::names::eventHardwareStopObserver.data();
inline constexpr const char* kCPUUsage = platform::notify::names::eventHardwareCPUUsage.data();
inline constexpr const char* kCPUTemperature = platform::notify::names::eventHardwareCPUTemperature.data();
inline constexpr const char* kGPUUsage = platform::notify::names::eventHardwareGPUUsage.data();
inline constexpr const char* kRAMUsage = platform::notify::names::eventHardwareRAMUsage.data();

// Start-up runs it under RunTaskSafe once per service start: logs "Register hardware info
// observer", observes the four value notifications on the service's event centre and keeps the
// observers until stop is requested (the end of this life of the service).
void RegisterObserver(std::stop_token stop);

// Adds the four value observers on `center`; they live as long as the returned tokens.
qyx::Result<std::vector<platform::notify::Observer>> RegisterHardwareInfoObserver(platform::notify::Center& center);

// Post startobserver {"duration": duration} or stopobserver (no user info) on the event centre.
void startHardwareInfoObserver(int duration);
void stopHardwareInfoObserver();

// The four values as last stored; Zero sets all four to 0.
HardwareValues Values();
void Zero();

}  // namespace qyx::hardwareInfo

extern "C" {
void handleCPUUsage(double value);
void handleCPUTemperature(double value);
void handleGPUUsage(double value);
void handleRAMUsage(double value);
}
