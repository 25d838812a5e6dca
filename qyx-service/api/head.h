#pragma once
// The head of an HTTP request (its request line and header lines, up to the empty line), as the
// server reads it before a worker takes the connection: where it ends, and a method token httplib
// does not know (it would answer that one before reading the headers, leaving them to be read as
// requests of their own).
#include <cstddef>
#include <string_view>

namespace qyx::api {

// Finds where a request's head ends in bytes that come a piece at a time, looking at each byte
// once. Lines end at "\n", as httplib reads them; the head ends with the first line after the
// request line that is exactly "\r\n".
class HeadScanner {
 public:
  // `bytes`: all of the request so far, what was scanned before followed by what came since. The
  // length of the head once it is whole, else 0.
  size_t Scan(std::string_view bytes);

 private:
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  bool past_request_line_ = false;
  size_t end_ = 0;
};

// The head's length at the start of `bytes`, or 0 while it is not whole.
size_t HeadEnd(std::string_view bytes);

// The methods httplib parses.
bool KnownMethod(std::string_view method);

// The method of the request line at the start of `head` when it is a token (RFC 9110 characters)
// that httplib does not parse; empty otherwise.
std::string_view ForeignMethod(std::string_view head);

}  // namespace qyx::api
