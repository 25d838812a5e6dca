/*
 * Binds the NVML functions at run time and reads GPU utilisation through them. The client goes
 * through three stages: the table is loaded on first use, the library is started before the first
 * query, and release() shuts it down while keeping the table, so a later query starts it again.
 */
#include "zidi/HardwareInfo/Kit/NVML.h"

#include <dlfcn.h>

#include <algorithm>

namespace zidi {
namespace {

template <typename Function>
bool lookUp(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

std::string errorText(const NvmlFunctions& nvml, int result) {
  const char* text = nvml.errorString(result);
  return text ? std::string(text) : "NVML error " + std::to_string(result);
}

}  // namespace

std::optional<NvmlFunctions> LoadNvml() {
  // A function-local static, so dlopen runs once even with several callers, and a failed attempt
  // is remembered too.
  static void* const library = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  NvmlFunctions nvml{};
  if (!lookUp(library, "nvmlInit_v2", nvml.init) || !lookUp(library, "nvmlShutdown", nvml.shutdown) ||
      !lookUp(library, "nvmlDeviceGetHandleByPciBusId_v2", nvml.deviceByPciBusId) ||
      !lookUp(library, "nvmlDeviceGetUtilizationRates", nvml.utilizationRates) ||
      !lookUp(library, "nvmlErrorString", nvml.errorString)) {
    return std::nullopt;
  }
  return nvml;
}

std::optional<qyx::Result<unsigned>> NvmlClient::utilization(const std::string& pciSlot) {
  if (!loaded_) {
    loaded_ = true;
    if (loader_) functions_ = loader_();
  }
  if (!functions_) return std::nullopt;
  if (!started_) {
    if (int result = functions_->init(); result != 0) {
      // A library that cannot start (no NVIDIA kernel driver loaded) is not asked again.
      qyx::Error failure{"nvmlInit: " + errorText(*functions_, result)};
      // Dropped only after the message is built, since errorText calls through this table. With
      // loaded_ still set, later calls return none.
      functions_.reset();
      return qyx::Result<unsigned>(std::move(failure));
    }
    started_ = true;
  }
  NvmlDevice* device = nullptr;
  if (int result = functions_->deviceByPciBusId(pciSlot.c_str(), &device); result != 0) {
    return qyx::Result<unsigned>(qyx::Error{"nvmlDeviceGetHandleByPciBusId " + pciSlot + ": " +
                                            errorText(*functions_, result)});
  }
  NvmlFunctions::Utilization rates{};
  if (int result = functions_->utilizationRates(device, &rates); result != 0) {
    return qyx::Result<unsigned>(qyx::Error{"nvmlDeviceGetUtilizationRates " + pciSlot + ": " +
                                            errorText(*functions_, result)});
  }
  // Caps the library's figure so callers can rely on 0 to 100.
  return qyx::Result<unsigned>(std::min(rates.gpu, 100u));
}

void NvmlClient::release() {
  if (!started_) return;
  // Cleared first, which makes a repeated release, such as the destructor's, do nothing.
  started_ = false;
  if (functions_) functions_->shutdown();
}

}  // namespace zidi
