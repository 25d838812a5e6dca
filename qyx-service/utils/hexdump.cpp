#include "qyx-service/utils/hexdump.h"

#include <cstdio>

#include "qyx/logger.h"

namespace qyx::utils {

std::string HexDump(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%08zx  ", line);
    out += cell;
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const uint8_t b = data[line + i];
        std::snprintf(cell, sizeof cell, "%02x ", b);
        out += cell;
        text.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      } else {
        out += "   ";
      }
      if (i == 7) out += " ";
    }
    out += " |" + text + "|\n";
  }
  return out;
}

}  // namespace qyx::utils

namespace qyx::utils {

std::string HexDumpText(const std::vector<uint8_t>& data) {
  std::string text = HexDump(data);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool DebugLogEnabled() {
  const log::Level level = log::GlobalLevel();
  return level != log::Level::Disabled && static_cast<int>(log::Level::Debug) >= static_cast<int>(level);
}

}  // namespace qyx::utils
