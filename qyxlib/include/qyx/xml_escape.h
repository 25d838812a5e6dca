#pragma once
// Text for XML device events: &, <, >, " and ' as entities, for element text and attribute values.
#include <string>
#include <string_view>

namespace qyx::utils {

std::string XmlEscape(std::string_view text);

// The same escape in the form of the SDK libraries' reply XML: the quote marks as &#34; and &#39;,
// and tab, line feed and carriage return as &#x9;, &#xA; and &#xD; as well.
std::string XmlReplyEscape(std::string_view text);

}  // namespace qyx::utils
