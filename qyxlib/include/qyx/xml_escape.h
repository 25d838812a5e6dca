#pragma once
// Text for XML device events: &, <, >, " and ' as entities, for element text and attribute values.
#include <string>
#include <string_view>

namespace qyx::utils {

std::string XmlEscape(std::string_view text);

}  // namespace qyx::utils
