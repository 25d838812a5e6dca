#include "napi_util.h"

#include <atomic>
#include <cstdlib>

namespace fd_addon {

uint64_t NextHandle() {
  // Never reused, so a stale handle can never name a newer registration.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

double TextToNumber(const std::string& text) { return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr); }

}  // namespace fd_addon
