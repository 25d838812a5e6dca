#pragma once
// One report exchange under the keyboard package's lock (shared by the display timers and the
// power tickers): the device's reply, nothing when there is none or it begins 0xFF 0xAA.
#include <optional>
#include <string>
#include <vector>

namespace qyx::keyboard {

std::optional<std::vector<uint8_t>> sendCommandWithBlockLock(const std::string& product_id,
                                                             const std::string& serial_number,
                                                             const std::vector<uint8_t>& report);

}  // namespace qyx::keyboard
