// libFuzzer target for the page's file-chooser requests: no body may crash the decoder or the
// set-up, and every extension handed on is 1..16 letters and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FDUIService/Utils/FilePanelRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = fdui::parseFilePanelRequest(body);
  if (!request.ok()) return 0;
  if (body.size() > fdui::kMaxRequestSize) std::abort();
  const auto resolve = [](const std::string& ext) -> std::optional<std::string> {
    if (ext.empty() || ext.size() > 16) std::abort();
    for (const char c : ext) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum) std::abort();
    }
    return "x/" + ext;
  };
  const auto configured = fdui::configurePanel(request.value(), resolve);
  if (const auto* setup = std::get_if<fdui::PanelSetup>(&configured)) {
    if (setup->allowedTypes.size() > request.value().fileTypeNames.size() + 3) std::abort();
  }
  return 0;
}
