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

// The gear application that the mouse's gear function launches: the tray application's desktop
// entry (com.vesk.fdgearmac.desktop) in $XDG_DATA_HOME/applications or in the applications folder
// of an $XDG_DATA_DIRS entry, else its executable ferrodock-zidi beside this program's own.
std::string GearApplicationPath();

}  // namespace qyx::mouse
