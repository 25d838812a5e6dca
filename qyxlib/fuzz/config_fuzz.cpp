// libFuzzer target for what the configuration store takes from outside: settings bodies of
// POST /config and port values. Whatever ParseSettings accepts must pass the store's own checks
// and, written as a file, be readable again by the depth-limited reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <nlohmann/json.hpp>

#include "qyx/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qyx::config::ParsePort(text);
  auto settings = qyx::config::ParseSettings(text);
  if (!settings.ok()) return 0;
  for (const auto& [key, value] : settings->items()) {
    if (!qyx::config::CheckValue(value).ok()) std::abort();
    (void)qyx::config::ParsePort(value);
  }
  // As a file: the object at the first level, each value within the reader's depth.
  std::string file = settings->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!qyx::config::ParseSettings(file).ok()) std::abort();
  return 0;
}
