// The text the desktop actions read from outside: pactl's volume report.
#include <cctype>

#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"

namespace qyx::keyevent {

std::optional<int> ParseVolumePercent(std::string_view out) {
  for (size_t pct = out.find('%'); pct != std::string_view::npos; pct = out.find('%', pct + 1)) {
    size_t begin = pct;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(out[begin - 1]))) --begin;
    if (begin == pct || pct - begin > 4) continue;
    return std::stoi(std::string(out.substr(begin, pct - begin)));
  }
  return std::nullopt;
}

}  // namespace qyx::keyevent
