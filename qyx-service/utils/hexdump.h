#pragma once
// Multi-line hex dump for log lines: 16 bytes a line, offset, two groups of eight, printable text.
#include <cstdint>
#include <string>
#include <vector>

namespace qyx::utils {

// "00000000  7d 20 02 00 00 00 00 00  00 00 00 00 00 00 00 00  |} ..............|\n" a line.
std::string HexDump(const std::vector<uint8_t>& data);

}  // namespace qyx::utils
