// libFuzzer target for the readers' parsers of /proc and /sys texts: /proc/stat, /proc/meminfo,
// the pressure file, CPU lists, UTF-8 repair, SMC value bytes, and the system description's
// files (cpuinfo, os-release, mountinfo, uevent) read from a scratch root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "zidi/HardwareInfo/Kit/Process.h"
#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"
#include "zidi/HardwareInfo/Modules/CPU.h"
#include "zidi/HardwareInfo/Modules/RAM.h"

namespace {

const std::filesystem::path& scratchRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "hwinfo-fuzz-XXXXXX").string();
    std::filesystem::path made = mkdtemp(pattern.data());
    for (const char* folder : {"proc/self", "etc", "sys/dev/block/8:1", "sys/class/dmi/id"}) {
      std::filesystem::create_directories(made / folder);
    }
    return made;
  }();
  return root;
}

void put(const std::string& relative, const std::string& text) {
  std::ofstream(scratchRoot() / relative, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zidi::ParseProcStat(text);
  zidi::ParseMemInfo(text);
  zidi::PressureLevelOf(text);
  zidi::ParseCpuList(text);
  zidi::RepairUtf8(text);
  zidi::CleanedCpuName(text);

  zidi::SMCKeyValue value;
  value.dataType = text.substr(0, 4);
  for (std::size_t i = 0; i < value.bytes.size() && i + 4 < size; ++i) value.bytes[i] = data[i + 4];
  zidi::DecodeSMCNumber(value);

  put("proc/cpuinfo", text);
  put("proc/stat", text);
  put("etc/os-release", text);
  put("proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" + text);
  put("sys/dev/block/8:1/uevent", text);
  put("sys/class/dmi/id/product_name", text);
  zidi::SystemKit kit(scratchRoot());
  return 0;
}
