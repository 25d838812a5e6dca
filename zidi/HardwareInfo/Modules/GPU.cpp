/*
 * Keeps a list of graphics adapters and refreshes their power state, utilisation and temperature
 * at each sample. The display devices on the PCI bus are collected once in preparation; each
 * sample then walks the DRM cards and pairs them with those devices by slot to get a model and
 * vendor. Figures come from sysfs first, with NVML and the SMC filling particular gaps. The list
 * outlives the sample, so an adapter keeps its entry, and a figure that cannot be read keeps its
 * last value.
 */
#include "zidi/HardwareInfo/Modules/GPU.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"

namespace zidi {
namespace {

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct VendorRow {
  std::string_view id;
  std::string_view name;
};
// The ids are in lower case, as the lookup lowers its argument first. An id without a row has no
// vendor name, and the model text of such a device is then left uncut.
constexpr VendorRow kGpuVendors[] = {{"0x8086", "Intel"}, {"0x1002", "AMD"}};

// The kind of a GPU by its driver, the first rule that applies.
struct DriverClass {
  std::string_view contains;
  GPU_types type;
  std::string_view defaultModel;
  std::string_view smcTemperatureKey;
};
// Matched as substrings of the lowered driver name from the top, so "amdgpu" falls under "amd". An
// empty last column means the SMC is not asked for that driver's temperature.
constexpr DriverClass kDriverClasses[] = {
    {"nvidia", GPU_types::discrete, "Nvidia Graphics", ""},
    {"nouveau", GPU_types::discrete, "Nvidia Graphics", ""},
    {"amd", GPU_types::discrete, "AMD Graphics", "TGDD"},
    {"radeon", GPU_types::discrete, "AMD Graphics", "TGDD"},
    {"i915", GPU_types::integrated, "Intel Graphics", "TCGC"},
    {"xe", GPU_types::integrated, "Intel Graphics", "TCGC"},
};

// The default model of a PCI vendor, for devices whose driver gives no product name.
std::string defaultModelOfVendor(const std::string& vendorId) {
  if (vendorId == "0x8086") return "Intel Graphics";
  if (vendorId == "0x1002") return "AMD Graphics";
  if (vendorId == "0x10de") return "Nvidia Graphics";
  return "Unknown";
}

// Removes every case-insensitive occurrence of `vendor` and trims the ends.
std::string withoutVendor(const std::string& model, const std::string& vendor) {
  // An empty needle would match at every position without moving forward, and the loop below would
  // never end.
  if (vendor.empty()) return Trimmed(model);
  std::string lowered = lower(model), needle = lower(vendor), out;
  std::size_t at = 0;
  while (at < model.size()) {
    // Lowering works byte by byte, so positions agree in both strings. "Intel Graphics" without
    // "intel" leaves " Graphics", which the trim turns into "Graphics".
    if (lowered.compare(at, needle.size(), needle) == 0) {
      at += needle.size();
    } else {
      out += model[at++];
    }
  }
  return Trimmed(out);
}

// Reads lines of the form KEY=VALUE, splitting at the first equals sign so that a value may
// contain more of them. A repeated key keeps its first value, and an unreadable file gives an
// empty map.
std::map<std::string, std::string> ueventOf(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  auto text = ReadSysFile(path);
  if (!text) return values;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    auto equals = line.find('=');
    if (equals != std::string_view::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

bool isCardName(const std::string& name) {
  if (name.size() <= 4 || name.rfind("card", 0) != 0) return false;
  // Only digits may follow, which keeps "card0" and drops connector entries such as "card0-DP-1".
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string RawValue(GPU_types type) {
  switch (type) {
    case GPU_types::integrated:
      return "i";
    case GPU_types::external:
      return "e";
    case GPU_types::discrete:
      return "d";
    case GPU_types::unknown:
      return "";
  }
  return "";
}

std::vector<GPU_Info> GPUs::activeByUtilization() const {
  std::vector<GPU_Info> active;
  for (const auto& gpu : list) {
    if (gpu.state && gpu.utilization) active.push_back(gpu);
  }
  // The filter above let through only entries with a utilisation, so the comparison may read it
  // unchecked. Equal values keep their order in the list.
  std::stable_sort(active.begin(), active.end(),
                   [](const GPU_Info& a, const GPU_Info& b) { return *a.utilization > *b.utilization; });
  return active;
}

std::optional<std::string> GpuVendorName(const std::string& vendorId) {
  for (const auto& row : kGpuVendors) {
    if (row.id == lower(vendorId)) return std::string(row.name);
  }
  return std::nullopt;
}

GPUInfoReader::GPUInfoReader(ModuleType module, bool popup, bool history, Callback callback,
                             ReaderEnvironment env)
    : Reader(module, popup, history, std::move(callback), std::move(env)), nvml_(this->env().nvml) {
  initialize();
}

void GPUInfoReader::prepare() {
  if (env().system && env().system->device().info.gpu) displays_ = *env().system->device().info.gpu;
  auto devices = UnderRoot(env().root, "sys/bus/pci/devices");
  for (const auto& slot : ListFolder(devices)) {
    auto pciClass = ReadSysText(devices / slot / "class");
    // Display controllers are PCI class 0x03.
    if (pciClass && pciClass->rfind("0x03", 0) == 0) addDisplayDevice(devices / slot, slot);
  }
}

void GPUInfoReader::addDisplayDevice(const std::filesystem::path& pciDevice, const std::string& slot) {
  auto vendorId = ReadSysText(pciDevice / "vendor");
  auto deviceId = ReadSysText(pciDevice / "device");
  // Both ids must be readable for the device to be recorded, though only the vendor's is used
  // further on.
  if (!vendorId || !deviceId) {
    HW_LOG(error, description(), "device-id or vendor-id not found");
    return;
  }
  sensorDevice device;
  device.vendor = GpuVendorName(*vendorId);
  auto product = ReadSysText(pciDevice / "product_name");
  device.model = product && !product->empty() ? *product : defaultModelOfVendor(lower(*vendorId));
  // Lowered like the slot name from uevent in sample(), since the two are compared as text.
  device.pci = lower(slot);
  devices_.push_back(device);
}

void GPUInfoReader::sample() {
  auto drm = UnderRoot(env().root, "sys/class/drm");
  std::vector<std::string> cards;
  for (const auto& name : ListFolder(drm)) {
    if (isCardName(name)) cards.push_back(name);
  }
  if (cards.empty()) return;
  // A fresh copy for each sample: the used marks set below must not carry over, or no device could
  // be matched a second time.
  std::vector<sensorDevice> working = devices_;
  bool nvidiaActive = false;

  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto device = drm / cards[i] / "device";
    auto uevent = ueventOf(device / "uevent");
    auto driver = uevent.find("DRIVER");
    if (driver == uevent.end() || driver->second.empty()) {
      HW_LOG(error, description(), "IOClass not found");
      return;
    }
    const std::string IOClass = driver->second;
    std::string match = uevent.count("PCI_SLOT_NAME") ? lower(uevent["PCI_SLOT_NAME"]) : std::string();

    std::string id, deviceModel;
    std::optional<std::string> vendor;
    for (auto& candidate : working) {
      if (candidate.used || match.empty() || match.find(candidate.pci) == std::string::npos) continue;
      candidate.used = true;
      // The number is the card's position in this sample's list, not the digits of its name, so an
      // only card called card1 gets "#0". It keeps two adapters of the same model apart.
      id = candidate.model + " #" + std::to_string(i);
      vendor = candidate.vendor;
      deviceModel = candidate.model;
      break;
    }

    // A GPU that runtime power management has suspended wakes when a statistic is read: of it
    // only the power state is read. "unsupported" (no runtime power management) is active.
    auto status = ReadSysText(device / "power/runtime_status");
    const bool suspended = status && *status == "suspended";
    std::string lowered = lower(IOClass);
    std::optional<std::int64_t> utilization;
    std::optional<std::int64_t> temperature;
    if (!suspended) {
      utilization = ReadSysInteger(device / "gpu_busy_percent");
      auto hwmon = device / "hwmon";
      for (const auto& entry : ListFolder(hwmon)) {
        // The first hwmon entry with a readable value wins. The file holds thousandths of a degree
        // and the division drops the fraction, so 45900 becomes 45.
        if (auto milli = ReadSysInteger(hwmon / entry / "temp1_input")) {
          temperature = *milli / 1000;
          break;
        }
      }
      // NVIDIA's own driver keeps its utilisation to NVML.
      if (lowered == "nvidia" && !utilization && !match.empty()) {
        // Set before the query, so the driver stays held for a GPU that is awake even when this
        // one reading fails.
        nvidiaActive = true;
        utilization = nvidiaUtilization(match);
      }
    }

    GPU_types type = GPU_types::unknown;
    std::string defaultModel = "Unknown";
    for (const auto& row : kDriverClasses) {
      if (lowered.find(row.contains) == std::string::npos) continue;
      type = row.type;
      defaultModel = std::string(row.defaultModel);
      SMC* smc = env().smc;
      // The SMC only fills a gap: it is asked when sysfs gave no temperature or gave 0.
      if (!row.smcTemperatureKey.empty() && (!temperature || *temperature == 0) && smc && smc->available()) {
        auto reading = smc->readNumber(std::string(row.smcTemperatureKey));
        // NaN, infinity and huge values are refused before the cast, because converting a number
        // outside the integer's range is undefined.
        if (reading && *reading != 128 && std::isfinite(*reading) && std::fabs(*reading) < 1e6) {
          temperature = static_cast<std::int64_t>(*reading);
        }
      }
      break;
    }
    std::optional<std::int64_t> cores;
    std::string model = deviceModel.empty() ? defaultModel : deviceModel;
    if (vendor) model = withoutVendor(model, *vendor);

    auto entry = std::find_if(gpus_.list.begin(), gpus_.list.end(), [&](const GPU_Info& gpu) { return gpu.id == id; });
    // Type, driver, vendor and model are set when the entry is created. Later samples find it by
    // id and touch only the three fields below.
    if (entry == gpus_.list.end()) {
      GPU_Info info;
      info.id = id;
      info.type = RawValue(type);
      info.IOClass = IOClass;
      info.vendor = vendor;
      info.model = model;
      info.cores = cores;
      gpus_.list.push_back(info);
      // push_back may move the list's storage, so the iterator is taken anew.
      entry = gpus_.list.end() - 1;
    }
    if (status) entry->state = !suspended;
    // Stored as a fraction: 37 becomes 0.37, and a reading above 100 is held at 1.
    if (utilization) entry->utilization = static_cast<double>(std::clamp<std::int64_t>(*utilization, 0, 100)) / 100.0;
    if (temperature) entry->temperature = static_cast<double>(*temperature);
  }
  // With no NVIDIA GPU awake the driver is let go of, so that this reader does not hold it.
  if (!nvidiaActive) nvml_.release();
  std::stable_partition(gpus_.list.begin(), gpus_.list.end(), [](const GPU_Info& gpu) { return !gpu.state; });
  deliver(gpus_);
}

// An empty answer passes silently, while an error is logged only when it differs from the last one
// for the same slot. A GPU that fails the same way in every sample therefore fills one log line,
// not one per sample.
std::optional<std::int64_t> GPUInfoReader::nvidiaUtilization(const std::string& pciSlot) {
  auto answer = nvml_.utilization(pciSlot);
  if (!answer) return std::nullopt;
  if (!answer->ok()) {
    auto& last = nvmlErrors_[pciSlot];
    if (last != answer->error()) HW_LOG(error, description(), answer->error());
    last = answer->error();
    return std::nullopt;
  }
  // Success forgets the last error, so the same failure is logged again if it returns.
  nvmlErrors_.erase(pciSlot);
  return static_cast<std::int64_t>(answer->value());
}

}  // namespace zidi
