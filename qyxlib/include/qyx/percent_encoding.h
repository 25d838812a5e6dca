#pragma once
// Percent-encoding of text for URLs: each byte outside RFC 3986's unreserved characters
// (A-Z a-z 0-9 - . _ ~) and the caller's extra set becomes %XX, two upper-case hex digits (UTF-8
// text goes byte by byte: "é" is "%C3%A9").
#include <string>
#include <string_view>

namespace qyx {

// What a URL path keeps besides the unreserved characters: the sub-delimiters, ':', '@' and '/'
// ("/tmp/My Pics" gives "/tmp/My%20Pics"). A query value keeps nothing more.
inline constexpr std::string_view kUrlPathKept = "!$&'()*+,;=:@/";

std::string PercentEncode(std::string_view text, std::string_view alsoKept = {});

}  // namespace qyx
