#pragma once
// Graphics processors: the PCI display devices of /sys/bus/pci, sampled through their DRM cards
// in /sys/class/drm (driver, utilisation from gpu_busy_percent or NVIDIA's NVML, temperature,
// runtime-PM state).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zidi/HardwareInfo/Kit/NVML.h"
#include "zidi/HardwareInfo/Kit/Reader.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"

namespace zidi {

enum class GPU_types { integrated, external, discrete, unknown };
std::string RawValue(GPU_types type);

struct GPU_Info {
  std::string id;
  std::string type;
  std::string IOClass;
  std::optional<std::string> vendor;
  std::string model;
  std::optional<std::int64_t> cores;
  bool state = true;
  std::optional<std::int64_t> fanSpeed, coreClock, memoryClock;
  std::optional<double> temperature, utilization, renderUtilization, tilerUtilization;
};

struct GPUs {
  std::vector<GPU_Info> list;
  // Active entries that report a utilisation, highest first (stable for equal values).
  std::vector<GPU_Info> activeByUtilization() const;
  double displayValue() const {
    return list.empty() || !list.front().utilization ? 0 : *list.front().utilization;
  }
};

struct sensorDevice {
  std::optional<std::string> vendor;
  std::string model;
  std::string pci;  // the PCI slot, lower case ("0000:03:00.0")
  bool used = false;
};

// The vendor name of a PCI vendor id, or none ("0x8086" Intel, "0x1002" AMD).
std::optional<std::string> GpuVendorName(const std::string& vendorId);

class GPUInfoReader final : public Reader<GPUs> {
 public:
  GPUInfoReader(ModuleType module, bool popup, bool history, Callback callback, ReaderEnvironment env);
  ~GPUInfoReader() override { stopTimers(); }
  std::string typeName() const override { return "GPUInfoReader"; }
  void prepare() override;
  void sample() override;
  const std::vector<sensorDevice>& devices() const { return devices_; }

 private:
  void addDisplayDevice(const std::filesystem::path& pciDevice, const std::string& slot);
  // The utilisation NVML gives for an active NVIDIA GPU; a failure is logged once while it lasts.
  std::optional<std::int64_t> nvidiaUtilization(const std::string& pciSlot);

  GPUs gpus_;
  std::vector<gpu_s> displays_;
  std::vector<sensorDevice> devices_;
  NvmlClient nvml_;
  // The last NVML error of each PCI slot, so that a lasting one is logged once.
  std::map<std::string, std::string> nvmlErrors_;
};

}  // namespace zidi
