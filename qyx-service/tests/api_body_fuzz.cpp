// Feeds arbitrary bytes to every decoder an HTTP request body or path parameter reaches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/decode.h"
#include "qyx/records.h"

// Decoder results are dropped because a rejected input is a normal outcome; a crash or an escaping
// exception is what fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qyx::records::CommandReq::FromJson(text);
  (void)qyx::records::KeyEventCommandReq::FromJson(text);
  (void)qyx::records::KeyEventProfileReq::FromJson(text);
  (void)qyx::records::HWInfoEventReq::FromJson(text);
  (void)api::DecodeConfigObject(text);
  (void)api::ParseProductId(text);
  // Only a decoded object has items to walk; each top-level value, whatever its JSON type, then
  // goes through ConfigText.
  if (auto config = api::DecodeConfigObject(text); config.ok()) {
    for (const auto& [key, value] : config->items()) (void)api::ConfigText(value);
  }
  return 0;
}
