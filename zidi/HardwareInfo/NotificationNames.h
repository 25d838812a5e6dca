#pragma once
// The distributed notification names of the hardware monitor.
#include <string>

namespace zidi {

inline const std::string& eventHardwareStartObserver() {
  static const std::string name = "com.vesk.qyx.event.hardware.startobserver";
  return name;
}
inline const std::string& eventHardwareStopObserver() {
  static const std::string name = "com.vesk.qyx.event.hardware.stopobserver";
  return name;
}
inline const std::string& eventHardwareCPUUsage() {
  static const std::string name = "com.vesk.qyx.event.hardware.cpuusage";
  return name;
}
inline const std::string& eventHardwareCPUTemperature() {
  static const std::string name = "com.vesk.qyx.event.hardware.cputemperature";
  return name;
}
inline const std::string& eventHardwareGPUUsage() {
  static const std::string name = "com.vesk.qyx.event.hardware.gpuusage";
  return name;
}
inline const std::string& eventHardwareRAMUsage() {
  static const std::string name = "com.vesk.qyx.event.hardware.ramusage";
  return name;
}

}  // namespace zidi
