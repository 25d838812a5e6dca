#pragma once
// Button assignment on a mouse: each re-assigned key loses its old binding, gets its new one in
// the serial's current profile when its function runs on the host, and its assignment report goes
// to the mouse under the mouse package's lock.
#include <string>
#include <vector>

#include "qyx/records.h"

namespace qyx::mouse {

// Buttons in list order; a failing button is logged and the next one follows.
void HandleKeyEvent(const std::string& product_id, const std::string& serial_number,
                    const std::vector<qyx::records::KeyEventButton>& buttons);

// The program the mouse's gear function launches (see keyevent::GearApplicationLaunch).
std::string GearApplicationPath();

}  // namespace qyx::mouse
