#pragma once
// printf-style formatting into a std::string: the one vsnprintf helper.
#include <cstdarg>
#include <string>

namespace qyx {

// The text `format` gives with `args` (not consumed: the caller still ends them). A short text is
// formatted once, on the stack; only a longer one is formatted again at its size. An encoding
// error gives the empty text.
std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qyx
