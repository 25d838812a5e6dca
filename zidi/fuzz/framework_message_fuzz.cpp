// Any text as a hub frame: the parser and the power-update decoder answer a value or an error,
// and a decoded update holds what the frame said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FrameworkMessage.h"
#include "Model/DevicePowerRawData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = zidi::ParseFrameworkMessage(text);
  const auto update = zidi::DecodeDevicePowerRawData(text);
  // A decoded update comes only from a frame that parses, and carries its "modelNumber" text.
  if (update.ok()) {
    if (!message.ok()) std::abort();
    const auto pid = message->find("modelNumber");
    if (pid == message->end() || !pid->is_string() || pid->get<std::string>() != update->pid) std::abort();
  }
  return 0;
}
