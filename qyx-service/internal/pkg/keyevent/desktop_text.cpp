// The texts the desktop actions read: web addresses from profiles and pactl's volume report.
#include <cctype>

#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"

namespace qyx::keyevent {

std::optional<std::string> DecodeQueryComponent(std::string_view text, std::string* error) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) {
        if (error != nullptr) *error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) {
        if (error != nullptr) *error = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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
