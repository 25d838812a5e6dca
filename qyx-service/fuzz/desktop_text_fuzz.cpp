// Feeds arbitrary text to the readers of outside text the desktop actions use: the web address
// decoder, the pactl volume reader and the UTF-8 codec (typed text, and the repair of outside
// output).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto decoded = qyx::keyevent::DecodeQueryComponent(text, &error)) {
    if (decoded->size() > text.size()) __builtin_trap();
  }
  if (auto volume = qyx::keyevent::ParseVolumePercent(text)) {
    if (*volume < 0 || *volume > 9999) __builtin_trap();
  }
  const auto points = qyx::DecodeUtf8(text);
  if (points) {
    for (char32_t cp : *points) {
      if (!qyx::IsUnicodeScalar(cp)) __builtin_trap();
    }
  }
  // The repair leaves well-formed text as it is and makes anything well-formed; the lenient
  // decoder agrees with the strict one on well-formed text.
  const std::string repaired = qyx::ReplaceInvalidUtf8(text);
  if (!qyx::DecodeUtf8(repaired)) __builtin_trap();
  if (points && (repaired != text || qyx::DecodeUtf8Lenient(text) != *points)) __builtin_trap();
  std::string encoded;
  for (char32_t cp : qyx::DecodeUtf8Lenient(text)) qyx::AppendUtf8(encoded, cp);
  if (encoded != repaired) __builtin_trap();
  return 0;
}
