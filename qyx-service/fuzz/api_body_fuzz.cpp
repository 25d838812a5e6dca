// Feeds arbitrary bytes to every decoder an HTTP request body or path parameter reaches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qyx-service/api/decode.h"
#include "qyx/records.h"

// The results are thrown away on purpose: a run fails only when a decoder crashes or a sanitizer
// stops it, so rejected text is as good an input as accepted text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qyx::records::CommandReq::FromJson(text);
  (void)qyx::records::KeyEventCommandReq::FromJson(text);
  (void)qyx::records::KeyEventProfileReq::FromJson(text);
  (void)qyx::records::HWInfoEventReq::FromJson(text);
  (void)qyx::api::DecodeConfigObject(text);
  (void)qyx::api::ParseProductId(text);
  // ConfigText is reached only through the values of a config that decoded.
  if (auto config = qyx::api::DecodeConfigObject(text); config.ok()) {
    for (const auto& [key, value] : config->items()) (void)qyx::api::ConfigText(value);
  }
  return 0;
}
