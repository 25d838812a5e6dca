#pragma once
// The hardware monitor's four values as the service keeps them.

namespace qyx::hardwareInfo {

// Usage as fractions of 1, temperature in degrees Celsius.
struct HardwareValues {
  double cpu_usage = 0;
  double cpu_temperature = 0;
  double gpu_usage = 0;
  double ram_usage = 0;
};

}  // namespace qyx::hardwareInfo
