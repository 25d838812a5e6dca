#pragma once
// Trace lines of the add-on's native functions: one line each on standard output, flushed at once
// so that they interleave correctly with lines written from other threads.
#include <string_view>

namespace fd_addon {

void Trace(std::string_view line);
void TraceErr(std::string_view line);

}  // namespace fd_addon
