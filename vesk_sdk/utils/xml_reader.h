#pragma once
// A small strict XML reader for the web UI's commands. It keeps, for every element, the exact
// source span of its content so handlers can re-read the raw markup of one element.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyx/result.h"

namespace vesk::xml {

// Commands are small; anything larger or deeper is refused before it can exhaust memory or stack.
inline constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // decoded, in source order
  std::vector<std::unique_ptr<Element>> children;               // in document order
  std::string text;        // decoded character data directly inside this element
  std::string_view raw;    // the exact source text between the start and the end tag

  const std::string* Attribute(std::string_view attribute_name) const;
};

// Reads the first top-level element of `source`; whatever follows it is ignored.
qyx::Result<std::unique_ptr<Element>> Parse(std::string_view source);

}  // namespace vesk::xml
