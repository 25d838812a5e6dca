#include "qyx-service/internal/pkg/keyevent/assignment.h"

#include <cinttypes>
#include <cstdio>

#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx/catalogue.h"
#include "qyx/hex.h"
#include "qyx/logger.h"
#include "qyx/percent_encoding.h"

namespace qyx::keyevent {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kReportSize = 64;

// The lever keys: three rows of the six lever positions' key, and the custom position's three.
constexpr uint16_t kLeverKeys[] = {0x0016, 0x0116, 0x0216, 0x0316, 0x0416, 0x0516, 0x0018, 0x0118, 0x0218};

void PutLittleEndian(Bytes& report, size_t at, uint16_t value) {
  report[at] = static_cast<uint8_t>(value & 0xFF);
  report[at + 1] = static_cast<uint8_t>(value >> 8);
}

ActionFields Fields(const char* type) {
  ActionFields f;
  f.Type = type;
  return f;
}

// Keys of a mouse combination: the buttons' key ids as the desktop's virtual key codes, in order,
// those without one left out.
std::vector<uint16_t> CombinationKeys(std::initializer_list<uint16_t> key_ids) {
  std::vector<uint16_t> codes;
  for (uint16_t id : key_ids) {
    if (auto code = virtualKeyCodes.Get(id)) codes.push_back(*code);
  }
  return codes;
}

bool HasMouseCode(uint16_t key_id) {
  auto code = mouseDeviceKeyCodes.Get(key_id);
  return code && *code != unknownKeyCode;
}

AssignmentPlan MouseKeyAssignment(const qyx::records::KeyEventButton& b, uint16_t source) {
  auto t1 = ParseTargetKey(b.TargetKey_1);
  if (!t1.ok()) {
    QLOG_ERROR("Failed to get target key code: %s,  on source key: %d, err: %s", b.TargetKey_1.c_str(), source,
               t1.error().c_str());
    return {};
  }
  if (*t1 == kMicrophoneKeyId) return {Fields(kMuteMicrophoneEvent), kMouseHostTarget};
  const uint16_t t2 = KeyId(b.TargetKey_2);
  const uint16_t t3 = KeyId(b.TargetKey_3);
  if (HasMouseCode(t2) || HasMouseCode(t3)) {
    ActionFields combination = Fields(kCombinationKeyEvent);
    combination.KeyCodes = CombinationKeys({*t1, t2, t3});
    return {std::move(combination), kMouseHostTarget};
  }
  return {std::nullopt, mouseDeviceKeyCodes.Get(*t1).value_or(unknownKeyCode)};
}

}  // namespace

Result<uint16_t> ParseTargetKey(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (text.empty()) return Error{"strconv.ParseUint: parsing " + quoted + ": invalid syntax"};
  uint32_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Error{"strconv.ParseUint: parsing " + quoted + ": invalid syntax"};
    if (!too_large) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      too_large = value > 0xFFFF;
    }
  }
  if (too_large) return Error{"strconv.ParseUint: parsing " + quoted + ": value out of range"};
  return static_cast<uint16_t>(value);
}

AssignmentPlan PlanKeyboardButton(const qyx::records::KeyEventButton& b) {
  const uint16_t source = KeyId(b.SourceKey);
  switch (b.ButtonFunction) {
    case 0:
      return {std::nullopt, kKeyboardDefaultTarget};
    case 1:
    case 2:
    case 5: {
      auto target = ParseTargetKey(b.TargetKey_1);
      if (!target.ok()) {
        QLOG_WARN("Unknown target key: %s, on source key: %d", b.TargetKey_1.c_str(), source);
        return {};
      }
      if (*target == kMicrophoneKeyId) return {Fields(kMuteMicrophoneEvent), kKeyboardHostTarget};
      return {std::nullopt, keyboardDeviceKeyCodes.Get(*target).value_or(unknownKeyCode)};
    }
    case 4: {
      ActionFields launch = Fields(kLaunchProgramEvent);
      launch.ProgramPath = b.TargetKey_1;
      return {std::move(launch), kKeyboardHostTarget};
    }
    case 6:
      return {shortcutEvent(b.TargetKey_1), kKeyboardHostTarget};
    case 7:
      return {std::nullopt, kKeyboardHostTarget};
    case 8: {
      auto text = qyx::QueryUnescape(b.TargetKey_1);
      if (!text.ok()) {
        QLOG_WARN("Unknown target key: %s, on source key: %d, decoded error: %s", b.TargetKey_1.c_str(), source,
                  text.error().c_str());
        return {};
      }
      ActionFields paste = Fields(kPasteTextEvent);
      paste.Text = std::move(*text);
      return {std::move(paste), kKeyboardHostTarget};
    }
    case 9: {
      ActionFields website = Fields(kOpenWebsiteEvent);
      website.URL = b.TargetKey_1;  // decoded when it runs
      return {std::move(website), kKeyboardHostTarget};
    }
    default:
      QLOG_WARN("Unknown button function id: %" PRId64 ", on source key: %d", b.ButtonFunction, source);
      return {};
  }
}

AssignmentPlan PlanMouseButton(const qyx::records::KeyEventButton& b, const std::string& gear_application) {
  const uint16_t source = KeyId(b.SourceKey);
  switch (b.ButtonFunction) {
    case -1:
      return {std::nullopt, kMouseHostTarget};
    case 0:
    case 1:
    case 3:
      return MouseKeyAssignment(b, source);
    case 2:
      return {shortcutEvent(b.TargetKey_1), kMouseHostTarget};
    case 7: {
      auto text = qyx::QueryUnescape(b.TargetKey_1);
      if (!text.ok()) {
        QLOG_WARN("Unknown target key: %s, on source key: %d, decoded error: %s", b.TargetKey_1.c_str(), source,
                  text.error().c_str());
        return {};
      }
      ActionFields paste = Fields(kPasteTextEvent);
      paste.Text = std::move(*text);
      return {std::move(paste), kMouseHostTarget};
    }
    case 9:
      return {Fields(kStealthEvent), kMouseHostTarget};
    case 11: {
      ActionFields launch = Fields(kLaunchProgramEvent);
      launch.ProgramPath = gear_application;
      return {std::move(launch), kMouseHostTarget};
    }
    default:
      return {};
  }
}

bool IsLeverKey(uint16_t source_key) {
  for (uint16_t key : kLeverKeys) {
    if (key == source_key) return true;
  }
  return false;
}

std::vector<uint8_t> KeyboardAssignmentReport(const std::string& product_id, uint16_t source_key, uint16_t target) {
  Bytes report(kReportSize, 0);
  const uint16_t code = keyboardDeviceKeyCodes.Get(source_key).value_or(unknownKeyCode);
  if (IsLeverKey(source_key)) {
    const auto param = qyx::catalogue::DeviceParamByStrPid().Get(product_id);
    report[0] = 0x71;
    report[1] = 0x01;
    report[4] = param.found ? static_cast<uint8_t>(param.value) : 0;
    PutLittleEndian(report, 5, code);
    PutLittleEndian(report, 7, target);
    return report;
  }
  report[0] = 0x51;
  report[1] = 0x20;
  PutLittleEndian(report, 2, code);
  PutLittleEndian(report, 4, target);
  return report;
}

std::vector<uint8_t> MouseAssignmentReport(uint16_t source_key, uint16_t target) {
  Bytes report(kReportSize, 0);
  report[0] = 0x51;
  report[1] = 0x21;
  PutLittleEndian(report, 4, mouseDeviceKeyCodes.Get(source_key).value_or(unknownKeyCode));
  PutLittleEndian(report, 6, target);
  return report;
}

std::string ReportText(const std::vector<uint8_t>& report) { return qyx::HexText(report, " ", qyx::HexCase::kUpper); }

}  // namespace qyx::keyevent
