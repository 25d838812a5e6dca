#pragma once
// Input-report dispatch: one report of one device in, what to do out (the device events to send
// to the web framework, then the bound action to run or the desktop to show). The decision reads
// and updates the profile store (lever, current profile, pressed mouse keys) and nothing else.
#include <string>
#include <vector>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "qyx/records.h"

namespace qyx::keyevent {

struct Decision {
  std::vector<std::string> events;  // XML device events, in sending order
  Action action;                    // bound action to run after the events, or null
  bool showDesktop = false;         // an Fn hot key asked for the desktop
};

// What HandleKeyboardKeyEvent does with one report, decided without sending or running anything.
Decision DecideKeyEvent(const qyx::records::KeyEventData& data, ProfileStore& store);

}  // namespace qyx::keyevent
