// Any bytes as outside input of the hub client: a hub frame (the parser and the power-update
// decoder), the framework's process record and a /proc/<pid>/stat line. Each answers a value or
// an error; what a value holds must agree with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zidi/FrameworkMessage.h"
#include "zidi/FrameworkPidFile.h"
#include "zidi/Model/DevicePowerRawData.h"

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

  // A record read back formats to the same text (less an absent final line feed).
  if (const auto record = zidi::ParseFrameworkPidFile(text)) {
    std::string canonical(text);
    if (canonical.empty() || canonical.back() != '\n') canonical += '\n';
    if (zidi::FormatFrameworkPidFile(*record) != canonical) std::abort();
  }
  (void)zidi::ParseProcessStat(text);
  return 0;
}
