#pragma once
// Hex dumps for debug lines: the support library's dump (qyx/hex.h), and whether a dump is worth
// formatting at all.
#include <cstdint>
#include <string>
#include <vector>

#include "qyx/hex.h"

namespace qyx::utils {

using qyx::HexDump;
using qyx::HexDumpText;

// Whether debug lines are written at all: a dump is formatted only for a line that will be.
bool DebugLogEnabled();

}  // namespace qyx::utils
