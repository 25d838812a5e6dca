// libFuzzer target for the device list reader: no reply body may crash it, and every record it
// reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SharedLibrary/Model/Device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = vesk::shared::DecodeDeviceList(text);
  if (list.ok()) {
    for (const auto& device : list.value().devices) {
      auto again = vesk::shared::DecodeDevice(vesk::shared::EncodeDevice(device));
      // Texts that are not valid UTF-8 are written with replacement characters, so the written
      // form (not the record) must be stable.
      if (!again.ok()) std::abort();
      const std::string written = vesk::shared::EncodeDevice(device);
      if (vesk::shared::EncodeDevice(again.value()) != written) std::abort();
      if (again.value().productID != device.productID || again.value().type != device.type) std::abort();
    }
  }
  (void)vesk::shared::DecodeDevice(text);
  return 0;
}
