#pragma once
// Percent-encoding of text for URLs, both ways: the one encoder and decoder of URL text. Encoding
// turns each byte outside RFC 3986's unreserved characters (A-Z a-z 0-9 - . _ ~) and the caller's
// extra set into %XX, two upper-case hex digits (UTF-8 text goes byte by byte: "é" is "%C3%A9").
// Decoding turns %XX (hex digits of either case) back into its byte.
#include <string>
#include <string_view>

#include "qyx/result.h"

namespace qyx {

// What a URL path keeps besides the unreserved characters: the sub-delimiters, ':', '@' and '/'
// ("/tmp/My Pics" gives "/tmp/My%20Pics"). A query value keeps nothing more.
inline constexpr std::string_view kUrlPathKept = "!$&'()*+,;=:@/";

std::string PercentEncode(std::string_view text, std::string_view alsoKept = {});

// A query value as form data: the unreserved characters stay, a space becomes "+", every other
// byte %XX ("a b&c" gives "a+b%26c").
std::string QueryEscape(std::string_view text);

// A query component (form data) decoded: "+" is a space. A broken escape ("%", "%4", "%zz") is an
// error naming it: invalid URL escape "%zz".
Result<std::string> QueryUnescape(std::string_view text);

// A URL path segment decoded: as QueryUnescape, but a plus sign stays a plus sign.
Result<std::string> PathUnescape(std::string_view text);

// A query component decoded without ever failing, for callers that must take any text: "+" is a
// space; after "%" the next two characters (fewer at the end) are read as a "%x" scan reads them
// (an optional sign, then hex digits up to the first other character), the low eight bits of the
// number are appended and all of them are consumed ("%4g" gives "\x04", "%-1" gives "\xFF"). With no
// digit there, "%" and those characters stay as written ("%zz" stays "%zz"). Never reads past
// the end of `text`.
std::string LenientQueryUnescape(std::string_view text);

}  // namespace qyx
