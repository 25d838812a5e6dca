// Feeds arbitrary text to the readers of outside text the desktop actions use: the URL text
// decoders (web addresses, pasted texts, and their path and lenient forms), the pactl volume
// reader and the UTF-8 codec (typed text, and the repair of outside output).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx/percent_encoding.h"
#include "qyx/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoding never grows a text; the strict forms fail exactly together, and where they succeed
  // the lenient form agrees with the query form.
  const auto query = qyx::QueryUnescape(text);
  const auto path = qyx::PathUnescape(text);
  const std::string lenient = qyx::LenientQueryUnescape(text);
  if (query.ok() != path.ok() || lenient.size() > text.size()) __builtin_trap();
  if (query.ok() && (query->size() > text.size() || path->size() != query->size() || lenient != *query)) {
    __builtin_trap();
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
