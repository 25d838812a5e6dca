/*
 * Turns each button of an assignment request into up to two effects: a binding in the host's key
 * event store and a report sent to the mouse. PlanMouseButton decides which of the two apply.
 */
#include "qyx-service/mouse/keyevent.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/assignment.h"
#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx-service/mouse/exchange.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace qyx::mouse {
std::string GearApplicationPath() { return keyevent::GearApplicationLaunch().ProgramPath; }

void HandleKeyEvent(const std::string& product_id, const std::string& serial_number,
                    const std::vector<qyx::records::KeyEventButton>& buttons) {
  auto& store = keyevent::Store();
  for (const auto& button : buttons) {
    const uint16_t source = keyevent::KeyId(button.SourceKey);
    // Removed before the plan is made, so a button whose plan has no binding ends up with none
    // instead of keeping the old one.
    store.RemoveKeyEventBinding(serial_number, source);
    // The launch path is looked up for function 11 alone; the other functions get an empty string.
    const std::string gear = button.ButtonFunction == 11 ? GearApplicationPath() : std::string();
    auto plan = keyevent::PlanMouseButton(button, gear);
    if (plan.bind) store.HandleMouseKeyEventBinding(serial_number, source, store.MakeAction(std::move(*plan.bind)));
    // A plan without a target has nothing to send to the mouse.
    if (!plan.target) continue;
    const auto report = keyevent::MouseAssignmentReport(source, *plan.target);
    if (!sendCommandWithBlockLock(product_id, serial_number, report)) {
      QLOG_ERROR("SendCommand failed: %s, on source key: %d, target key: %d", keyevent::ReportText(report).c_str(),
                 keyevent::mouseDeviceKeyCodes.Get(source).value_or(keyevent::unknownKeyCode), *plan.target);
    }
  }
}

}  // namespace qyx::mouse
