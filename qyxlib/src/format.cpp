/*
 * Builds a std::string from printf-style arguments, on the stack when the text fits and otherwise
 * in a second pass at the measured size.
 */
#include "qyx/format.h"

#include <cstdio>

namespace qyx {

std::string FormatV(const char* format, va_list args) {
  char stack[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  const auto size = static_cast<size_t>(n);
  // 1023 characters still fit beside the terminator; 1024 take the second pass.
  if (size < sizeof stack) return std::string(stack, size);
  std::string out(size, '\0');
  va_copy(copy, args);
  std::vsnprintf(out.data(), size + 1, format, copy);
  va_end(copy);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace qyx
