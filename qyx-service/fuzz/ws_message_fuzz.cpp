// Feeds arbitrary bytes to the WebSocket endpoint's request parser and reply builders.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qyx-service/websocket/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qyx::websocket::ParseMessage(text);
  if (parsed.message) (void)qyx::websocket::Dispatch(*parsed.message, nullptr);
  (void)qyx::websocket::OriginAllowed(text);
  return 0;
}
