#pragma once
// A description of the computer, collected once from DMI, /proc and /sys under a root folder:
// model, boot time, operating system, CPU with its cores, graphics adapters, boot disk and the
// processor platform. No serial number is collected, and nothing of it leaves the process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zidi {

enum class Platform { intel, m1, m1Pro, m1Max, m1Ultra, m2, m2Pro, m2Max, m2Ultra, m3, m3Pro, m3Max, m3Ultra };
std::string_view RawValue(Platform platform);

enum class deviceType { unknown, macMini, macPro, iMac, iMacPro, macbook, macbookAir, macbookPro, macStudio };
std::string_view RawValue(deviceType type);

enum class coreType : std::int32_t { unknown = -1, efficiency = 1, performance = 2 };

struct model_s {
  std::string id;
  std::string name;
  std::int64_t year = 0;
  deviceType type = deviceType::unknown;
};

struct os_s {
  std::string name;
  struct Version {
    std::int64_t major = 0, minor = 0, patch = 0;
  } version;
  std::string build;
};

struct core_s {
  std::int32_t id = -1;
  std::string name;
  coreType type = coreType::unknown;
};

struct cpu_s {
  std::optional<std::string> name;
  std::optional<std::int8_t> physicalCores;
  std::optional<std::int8_t> logicalCores;
  std::optional<std::int32_t> eCores;
  std::optional<std::int32_t> pCores;
  std::optional<std::vector<core_s>> cores;
};

struct dimm_s {
  std::optional<std::int64_t> bank;
  std::optional<std::string> channel, type, size, speed;
};

struct ram_s {
  std::vector<dimm_s> dimms;
};

struct gpu_s {
  std::optional<std::string> name, vendor, vram;
  std::optional<std::int64_t> cores;
};

struct disk_s {
  std::string name;
  std::string model;
  std::int64_t size = 0;
};

struct info_s {
  std::optional<cpu_s> cpu;
  std::optional<ram_s> ram;
  std::optional<std::vector<gpu_s>> gpu;
  std::optional<disk_s> disk;
};

struct device_s {
  model_s model;
  std::optional<std::string> serialNumber;
  std::optional<std::chrono::system_clock::time_point> bootDate;
  std::optional<os_s> os;
  info_s info;
  std::optional<Platform> platform;
};

std::optional<Platform> detectPlatform(const std::optional<cpu_s>& cpu);
// The model of a known identifier ("MacBookPro11,1", as DMI gives it on such a machine).
std::optional<model_s> LookUpMacModel(const std::string& identifier);
std::string condensedWhitespace(std::string_view text);
std::string CleanedCpuName(std::string_view brand);

class SystemKit {
 public:
  // Collects the description under `root` at once (the constructing thread).
  explicit SystemKit(const std::filesystem::path& root = "/");
  const device_s& device() const { return device_; }

  // The collection steps, each from its own source under the root.
  std::optional<std::string> readHWModel() const;
  std::optional<std::chrono::system_clock::time_point> readBootDate() const;
  os_s readOperatingSystem() const;
  std::optional<cpu_s> readCPU() const;
  std::optional<ram_s> readMemoryModules() const;
  std::optional<std::vector<gpu_s>> readGraphics() const;
  std::optional<disk_s> readDisk() const;

 private:
  std::filesystem::path root_;
  device_s device_;
};

}  // namespace zidi
