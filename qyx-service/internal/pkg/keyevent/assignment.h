#pragma once
// Button assignment without the device and the store: what one re-assigned key binds and which
// target value its assignment report carries, the shortcut menu, and the three report layouts.
// The keyboard and mouse packages run the plans (qyx-service/keyboard, qyx-service/mouse).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx/records.h"
#include "qyx/result.h"

namespace qyx::keyevent {

// Target values with a meaning of their own.
inline constexpr uint16_t kKeyboardDefaultTarget = 255;  // the key's own function again
inline constexpr uint16_t kKeyboardHostTarget = 0;       // the key reports to the host, its binding runs
inline constexpr uint16_t kMouseHostTarget = 511;        // the same on a mouse
// The target key id that names the microphone mute action.
inline constexpr uint16_t kMicrophoneKeyId = 783;

// The key id a button names: the low 16 bits of the request's number.
inline uint16_t KeyId(int64_t value) { return static_cast<uint16_t>(static_cast<uint64_t>(value)); }

// A decimal number 0..65535 written with digits only (leading zeros allowed).
Result<uint16_t> ParseTargetKey(std::string_view text);

// What one button does: the action to bind (none: only the old binding goes) and the target value
// to send (none: no report).
struct AssignmentPlan {
  std::optional<ActionFields> bind;
  std::optional<uint16_t> target;
  bool operator==(const AssignmentPlan&) const = default;
};

// Logs the warnings of a refused button as it decides.
AssignmentPlan PlanKeyboardButton(const qyx::records::KeyEventButton& button);
// gear_application is the program the gear-application function launches.
AssignmentPlan PlanMouseButton(const qyx::records::KeyEventButton& button, const std::string& gear_application);

// Whether the source key is one of the lever keys, which take the lever assignment report.
bool IsLeverKey(uint16_t source_key);

// The 64-byte assignment reports; source device key codes come from the tables (0xFFAA without
// an entry). The lever report carries the product's device parameter (0 for an unknown product).
std::vector<uint8_t> KeyboardAssignmentReport(const std::string& product_id, uint16_t source_key, uint16_t target);
std::vector<uint8_t> MouseAssignmentReport(uint16_t source_key, uint16_t target);

// "51 20 70 00 ..." of the whole report, for the failure log line.
std::string ReportText(const std::vector<uint8_t>& report);

}  // namespace qyx::keyevent
