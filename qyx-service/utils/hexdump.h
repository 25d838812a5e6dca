#pragma once
// Multi-line hex dump for log lines: 16 bytes a line, offset, two groups of eight, printable text.
#include <cstdint>
#include <string>
#include <vector>

namespace qyx::utils {

// "00000000  7d 20 02 00 00 00 00 00  00 00 00 00 00 00 00 00  |} ..............|\n" a line.
std::string HexDump(const std::vector<uint8_t>& data);

// The dump without its last line feed, as log lines embed it.
std::string HexDumpText(const std::vector<uint8_t>& data);

// Whether debug lines are written at all: a dump is formatted only for a line that will be.
bool DebugLogEnabled();

}  // namespace qyx::utils
