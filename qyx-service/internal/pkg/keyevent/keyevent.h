#pragma once
// Input-report dispatch and key-binding profiles. For now the dispatcher only logs each report
// and the profile calls do nothing; the decoding, bindings and event tap replace these bodies.
#include <stop_token>
#include <string>

#include "qyx/records.h"

namespace qyx::keyevent {

// The service's event handler: one input report of one device.
void HandleKeyboardKeyEvent(const qyx::records::KeyEventData& data);

void LoadProfileData(const std::string& serial_number);
void UnLoadProfileData(const std::string& serial_number);

// The event-tap service; start-up runs it under RunTaskSafe. Returns when stop is requested.
void StartEventService(std::stop_token stop);

}  // namespace qyx::keyevent
