#pragma once
// The one XML escape, in the two forms our texts fix, for element text and attribute values:
// - device events to the web framework (the power and key events): &, <, >, " and ' as the
//   predefined entities (&amp; &lt; &gt; &quot; &apos;), every other byte as it is;
// - the SDK libraries' reply XML: &amp; &lt; &gt; and &#34; &#39; &#x9; &#xA; &#xD; for the
//   quote marks, tab, line feed and carriage return.
#include <string>
#include <string_view>

namespace qyx::utils {

enum class XmlEscapes { kDeviceEvent, kReply };

std::string XmlEscape(std::string_view text, XmlEscapes form = XmlEscapes::kDeviceEvent);

}  // namespace qyx::utils
