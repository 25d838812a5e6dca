// Feeds arbitrary bytes to the HTTP server's head reader, whole and a piece at a time (the pieces'
// sizes taken from the first byte), and checks that both find the same end and that the method
// found is the start of the request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qyx-service/api/head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t whole = qyx::api::HeadEnd(bytes);
  if (whole > bytes.size()) std::abort();
  qyx::api::HeadScanner scanner;
  size_t pieces = 0;
  for (size_t end = 0; pieces == 0 && end < bytes.size();) {
    end = std::min(bytes.size(), end + step);
    pieces = scanner.Scan(bytes.substr(0, end));
  }
  if (pieces != whole) std::abort();
  if (whole != 0 && (whole < 3 || bytes.substr(whole - 2, 2) != "\r\n")) std::abort();
  const std::string_view method = qyx::api::ForeignMethod(bytes.substr(0, whole == 0 ? bytes.size() : whole));
  if (!method.empty() && (bytes.substr(0, method.size()) != method || qyx::api::KnownMethod(method))) std::abort();
  return 0;
}
