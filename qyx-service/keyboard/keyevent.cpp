#include "qyx-service/keyboard/keyevent.h"

#include "qyx-service/internal/pkg/keyevent/assignment.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx-service/keyboard/exchange.h"
#include "qyx/logger.h"

namespace qyx::keyboard {

void HandleKeyEvent(const std::string& product_id, const std::string& serial_number,
                    const std::vector<qyx::records::KeyEventButton>& buttons) {
  auto& store = keyevent::Store();
  for (const auto& button : buttons) {
    const uint16_t source = keyevent::KeyId(button.SourceKey);
    // A keyboard's bindings live in the keyboard tables only: a key id that is also a mouse key
    // id must lose its keyboard binding, not look for one in the mouse table.
    store.RemoveKeyboardKeyEventBinding(serial_number, source);
    auto plan = keyevent::PlanKeyboardButton(button);
    if (plan.bind) store.HandleKeyEventBinding(serial_number, source, store.MakeAction(std::move(*plan.bind)));
    if (!plan.target) continue;
    const auto report = keyevent::KeyboardAssignmentReport(product_id, source, *plan.target);
    if (!sendCommandWithBlockLock(product_id, serial_number, report)) {
      QLOG_ERROR("SendCommand failed: %s, on source key: %d, target key: %d", keyevent::ReportText(report).c_str(),
                 keyevent::keyboardDeviceKeyCodes.Get(source).value_or(keyevent::unknownKeyCode), *plan.target);
    }
  }
}

}  // namespace qyx::keyboard
