// Feeds arbitrary text to the readers of outside text the desktop actions use: the web address
// decoder, the pactl volume reader and the UTF-8 decoder of typed text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/input/utf8.h"
#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto decoded = qyx::keyevent::DecodeQueryComponent(text, &error)) {
    if (decoded->size() > text.size()) __builtin_trap();
  }
  if (auto volume = qyx::keyevent::ParseVolumePercent(text)) {
    if (*volume < 0 || *volume > 9999) __builtin_trap();
  }
  if (auto points = platform::input::DecodeUtf8(text)) {
    for (char32_t cp : *points) {
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) __builtin_trap();
    }
  }
  return 0;
}
