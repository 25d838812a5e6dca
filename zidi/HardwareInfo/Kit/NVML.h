#pragma once
// NVIDIA's management library (NVML), for the utilisation of NVIDIA GPUs, whose driver offers none
// in sysfs. It is opened at run time ("libnvidia-ml.so.1", installed with the driver) the first
// time an active NVIDIA GPU is read; nothing links against it, and without it those GPUs report
// no utilisation.
#include <optional>
#include <string>

#include "qyx/result.h"

namespace zidi {

struct NvmlDevice;  // nvmlDevice_t points to it

// The entry points the reader uses, with NVML's signatures (its return codes are ints, 0 success);
// tests fill the same table with fakes.
struct NvmlFunctions {
  struct Utilization {  // nvmlUtilization_t
    unsigned int gpu;
    unsigned int memory;
  };
  int (*init)();                                              // nvmlInit_v2
  int (*shutdown)();                                          // nvmlShutdown
  int (*deviceByPciBusId)(const char* busId, NvmlDevice** device);  // nvmlDeviceGetHandleByPciBusId_v2
  int (*utilizationRates)(NvmlDevice* device, Utilization* rates);  // nvmlDeviceGetUtilizationRates
  const char* (*errorString)(int result);                     // nvmlErrorString
};

// The library's table, or none when the library or one of the functions is missing. The library
// is opened once and stays open for the process.
std::optional<NvmlFunctions> LoadNvml();

// Reads utilisations through a table that it loads on first use. The library is started when a
// GPU is read and shut down by release(), so the driver is held only while an NVIDIA GPU is active.
// Not thread-safe: the GPU reader's pass owns it.
class NvmlClient {
 public:
  using Loader = std::optional<NvmlFunctions> (*)();
  explicit NvmlClient(Loader loader) : loader_(loader) {}
  ~NvmlClient() { release(); }
  NvmlClient(const NvmlClient&) = delete;
  NvmlClient& operator=(const NvmlClient&) = delete;

  // The busy share in percent (0-100) of the GPU at this PCI slot ("0000:01:00.0"). None without
  // the library; an error when NVML cannot tell. A library that does not start gives that error
  // once and none from then on.
  std::optional<qyx::Result<unsigned>> utilization(const std::string& pciSlot);
  // Shuts the library down when it was started.
  void release();

 private:
  Loader loader_;
  bool loaded_ = false;  // the loader has been asked
  std::optional<NvmlFunctions> functions_;
  bool started_ = false;
};

}  // namespace zidi
