#pragma once
// Writes reply XML the way the web UI expects it: no declaration, no indentation, every field
// written, and a fixed set of escapes in text and attribute values.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::xml {

// The support library's XML escape in the reply form (&#34; &#39; &#x9; &#xA; &#xD; besides
// &amp; &lt; &gt;).
std::string Escape(std::string_view text);

class Writer {
 public:
  using Attributes = std::vector<std::pair<std::string_view, std::string>>;

  void Start(std::string_view name, const Attributes& attributes = {});
  void End();
  // <name>text</name> with the text escaped; an empty text gives <name></name>.
  void Field(std::string_view name, std::string_view text);
  void Field(std::string_view name, int64_t value);
  void FieldU8(std::string_view name, uint8_t value);

  // The document, or false when elements are still open.
  bool Finish(std::string* out) const;

 private:
  std::string out_;
  std::vector<std::string> open_;
};

}  // namespace vesk::xml
