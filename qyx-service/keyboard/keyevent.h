#pragma once
// Button assignment on a keyboard: each re-assigned key loses its old binding, gets its new one in
// the serial's current profile when its function runs on the host, and its assignment report goes
// to the keyboard under the keyboard package's lock.
#include <string>
#include <vector>

#include "qyx/records.h"

namespace qyx::keyboard {

// Buttons in list order; a failing button is logged and the next one follows.
void HandleKeyEvent(const std::string& product_id, const std::string& serial_number,
                    const std::vector<qyx::records::KeyEventButton>& buttons);

}  // namespace qyx::keyboard
