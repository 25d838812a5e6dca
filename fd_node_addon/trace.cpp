/*
 * Builds each line with its newline first, then writes and flushes it under one lock shared by
 * both streams, so lines from different threads never mix.
 */
#include "trace.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace fd_addon {
namespace {

void WriteLine(FILE* stream, std::string_view line) {
  static std::mutex output_mutex;
  std::string text(line);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Trace(std::string_view line) { WriteLine(stdout, line); }
void TraceErr(std::string_view line) { WriteLine(stderr, line); }

}  // namespace fd_addon
