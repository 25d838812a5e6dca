#include "qyx-service/internal/pkg/keyevent/keyevent.h"

#include "qyx/logger.h"

namespace qyx::keyevent {

void HandleKeyboardKeyEvent(const qyx::records::KeyEventData& data) {
  QLOG_DEBUG("Key event from %u %s: %zu bytes", static_cast<unsigned>(data.ProductID),
             data.SerialNumber.c_str(), data.Data.size());
}

void LoadProfileData(const std::string&) {}
void UnLoadProfileData(const std::string&) {}

void StartEventService(std::stop_token) {}

}  // namespace qyx::keyevent
