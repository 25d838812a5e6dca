/*
 * Finds the end of a request's head and picks out method tokens missing from a fixed table. The
 * scanner keeps offsets, not pointers, between calls: the caller's buffer may move, but must not
 * lose bytes from its front.
 */
#include "qyx-service/api/head.h"

#include <string_view>

namespace qyx::api {
namespace {

constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// A character of an HTTP token (RFC 9110, section 5.6.2).
bool TokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

size_t HeadScanner::Scan(std::string_view bytes) {
  if (end_ != 0) return end_;
  for (; scanned_ < bytes.size(); ++scanned_) {
    if (bytes[scanned_] != '\n') continue;
    // In "GET / HTTP/1.1\r\n\r\n" the second line spans bytes 16 and 17, so its length is 2 and
    // the head is 18 bytes long.
    const size_t length = scanned_ + 1 - line_start_;
    const bool empty_line = length == 2 && bytes[line_start_] == '\r';
    line_start_ = scanned_ + 1;
    if (!past_request_line_) {
      past_request_line_ = true;
    } else if (empty_line) {
      end_ = line_start_;
      return end_;
    }
  }
  return 0;
}

size_t HeadEnd(std::string_view bytes) { return HeadScanner().Scan(bytes); }

bool KnownMethod(std::string_view method) {
  for (const auto m : kMethods)
    if (method == m) return true;
  return false;
}

std::string_view ForeignMethod(std::string_view head) {
  const size_t space = head.find_first_of(" \n");
  if (space == std::string_view::npos || space == 0 || head[space] != ' ') return {};
  const std::string_view method = head.substr(0, space);
  for (const char c : method)
    if (!TokenChar(c)) return {};
  // Case counts, so "get" is foreign. The result points into `head` and lasts only as long as
  // those bytes.
  return KnownMethod(method) ? std::string_view() : method;
}

}  // namespace qyx::api
