// libFuzzer target for the diagnosis folder's configured value (config.json is written by other
// programs): any text, or with a leading 'J' any JSON document, must give either a source strictly
// beneath the maker folder, without "..", NUL or empty names, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "FDUIService/Utils/GenerateLogHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  if (!input.empty() && input[0] == 'J') {
    value = nlohmann::json::parse(input.substr(1), nullptr, /*allow_exceptions=*/false);
  } else {
    value = input;
  }
  auto source = fdui::DiagnosisSource("/d", vesk::shared::ConfigValue(value));
  if (!source) return 0;
  if (source->base != "/d" || source->components.size() < 2 || source->components.front() != "VESK") std::abort();
  for (const auto& component : source->components) {
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  if (source->name != source->components.back()) std::abort();
  return 0;
}
