// A stand-in for NVIDIA's management library, built as libnvidia-ml.so.1 for the tests that run
// the monitor with it on the library path. Every PCI bus id names a GPU, and each is as busy as
// FAKE_NVML_BUSY says (percent, 0 when unset).
#include <cstdlib>

extern "C" {

struct nvmlDevice_st;
struct nvmlUtilization_st {
  unsigned int gpu;
  unsigned int memory;
};

__attribute__((visibility("default"))) int nvmlInit_v2() { return 0; }

__attribute__((visibility("default"))) int nvmlShutdown() { return 0; }

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId_v2(const char* busId, nvmlDevice_st** device) {
  if (busId == nullptr || device == nullptr) return 2;  // NVML_ERROR_INVALID_ARGUMENT
  static int gpu;
  *device = reinterpret_cast<nvmlDevice_st*>(&gpu);
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(nvmlDevice_st* device,
                                                                          nvmlUtilization_st* rates) {
  if (device == nullptr || rates == nullptr) return 2;
  const char* busy = std::getenv("FAKE_NVML_BUSY");
  rates->gpu = busy ? static_cast<unsigned int>(std::atoi(busy)) : 0;
  rates->memory = 0;
  return 0;
}

__attribute__((visibility("default"))) const char* nvmlErrorString(int) { return "fake NVML error"; }

}  // extern "C"
