/*
 * Moves bound actions between their profile JSON and ActionFields. Reading goes through
 * unmarshalEventType, which checks the whole table, finds the FieldReader for each entry's type,
 * fills that type's one field and hands the result to the factory. ActionToJson writes the same
 * fields back, DescribeAction formats them for logs, and shortcutEvent makes them from a menu
 * choice. The functions share constant tables and keep no state between calls.
 */
#include "qyx-service/internal/pkg/keyevent/event_type.h"

#include <charconv>
#include <string_view>
#include <nlohmann/json.hpp>

#include "qyx/logger.h"

namespace qyx::keyevent {
namespace {

using Json = nlohmann::json;

// A JSON key holding a report code: plain decimal digits within 0..65535.
bool ParseReportCode(std::string_view text, uint16_t& out) {
  // One leading plus sign is accepted, so "+12" reads as 12. A minus sign, a space, trailing text
  // as in "12a" and a lone "+" all fail, and `out` is then left unchanged.
  if (text.empty()) return false;
  if (text[0] == '+') text.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// Reads a text field; null leaves it empty. False when the value is of another kind.
bool ReadText(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Null counts as readable and leaves `out` alone. Negative numbers, 65536 and above, and fractions
// such as 12.0 are refused.
bool ReadUint16(const Json& v, uint16_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  uint64_t n = v.get<uint64_t>();
  if (n > 0xFFFF) return false;
  out = static_cast<uint16_t>(n);
  return true;
}

// Gathers into a local list so that one bad item leaves `out` unchanged.
bool ReadKeyCodes(const Json& v, std::vector<uint16_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<uint16_t> codes;
  codes.reserve(v.size());
  for (const auto& item : v) {
    uint16_t code = 0;
    // Null is refused here because ReadUint16 would accept it and leave a code of 0 in the list.
    if (item.is_null() || !ReadUint16(item, code)) return false;
    codes.push_back(code);
  }
  out = std::move(codes);
  return true;
}

// How one action type is read back. When `key` is null, `error` and `read` are null too, so test
// `key` before using them.
struct FieldReader {
  const char* type;
  const char* key;        // the one field read back; nullptr for none
  const char* error;      // logged, with the value, when that field has the wrong form
  bool (*read)(const Json&, ActionFields&);
};

// A type without a row here is logged and skipped on reading. A new type with a field of its own
// also needs a branch in ActionToJson and in DescribeAction.
constexpr FieldReader kReaders[] = {
    {kStealthEvent, nullptr, nullptr, nullptr},
    {kShowDesktopEvent, nullptr, nullptr, nullptr},
    // The remembered input volume is not read back: a reloaded microphone action starts at 0.
    {kMuteMicrophoneEvent, nullptr, nullptr, nullptr},
    {kPasteTextEvent, "text", "Failed to unmarshal profile evenType `pasteTextEvent`: ",
     [](const Json& v, ActionFields& f) { return ReadText(v, f.Text); }},
    {kOpenWebsiteEvent, "url", "Failed to unmarshal profile evenType `openWebsiteEvent`: ",
     [](const Json& v, ActionFields& f) { return ReadText(v, f.URL); }},
    {kLaunchProgramEvent, "programPath", "Failed to unmarshal profile evenType `launchProgramEvent`: ",
     [](const Json& v, ActionFields& f) { return ReadText(v, f.ProgramPath); }},
    {kCombinationKeyEvent, "keyCodes", "Failed to unmarshal profile evenType `combinationKeyEvent`: ",
     [](const Json& v, ActionFields& f) { return ReadKeyCodes(v, f.KeyCodes); }},
    {kSystemShortcutEvent, "osKeyCode", "Failed to unmarshal profile evenType `systemShortcutEvent`: ",
     [](const Json& v, ActionFields& f) { return ReadUint16(v, f.OSKeyCode); }},
};

const FieldReader* ReaderFor(std::string_view type) {
  for (const auto& r : kReaders) {
    if (type == r.type) return &r;
  }
  return nullptr;
}

// One-line JSON for log messages. Invalid UTF-8 is replaced, because the default handler would
// throw while an error is being logged.
std::string Compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The shortcut menu: choice to the macOS key of "Command plus key" (0: show the desktop).
struct ShortcutChoice {
  char choice;
  uint16_t os_key_code;
};
constexpr ShortcutChoice kShortcuts[] = {
    {'0', 12},  // quit
    {'1', 0},   // show the desktop
    {'2', 7},   // cut
    {'3', 8},   // copy
    {'4', 9},   // paste
    {'5', 6},   // undo
    {'6', 48},  // switch application
};

}  // namespace

// Choice "2" gives a system shortcut with key code 7. Choice "1" gives the show-desktop type
// instead, and the 0 in its table row is not copied.
std::optional<ActionFields> shortcutEvent(std::string_view choice) {
  if (choice.size() != 1) return std::nullopt;
  for (const auto& s : kShortcuts) {
    if (s.choice != choice[0]) continue;
    ActionFields fields;
    if (s.choice == '1') {
      fields.Type = kShowDesktopEvent;
    } else {
      fields.Type = kSystemShortcutEvent;
      fields.OSKeyCode = s.os_key_code;
    }
    return fields;
  }
  return std::nullopt;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order in
// the output. Moving one changes the written form.
nlohmann::ordered_json ActionToJson(const ActionFields& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (f.Type == kMuteMicrophoneEvent) out["inputVolume"] = f.InputVolume;
  out["type"] = f.Type;
  if (f.Type == kSystemShortcutEvent) out["osKeyCode"] = f.OSKeyCode;
  if (f.Type == kPasteTextEvent) out["text"] = f.Text;
  if (f.Type == kOpenWebsiteEvent) out["url"] = f.URL;
  if (f.Type == kLaunchProgramEvent) out["programPath"] = f.ProgramPath;
  if (f.Type == kCombinationKeyEvent) {
    // Created as an array first, so an action without key codes is written as [] and not as null.
    out["keyCodes"] = nlohmann::ordered_json::array();
    for (uint16_t code : f.KeyCodes) out["keyCodes"].push_back(code);
  }
  return out;
}

// The volume stands before the type, as in &{30 {MuteMicrophoneEvent}}; other fields follow it.
// Key codes become a list, as in &{{CombinationKeyEvent} [4 5]}.
std::string DescribeAction(const ActionFields& f) {
  std::string base = "{" + f.Type + "}";
  if (f.Type == kMuteMicrophoneEvent) return "&{" + std::to_string(f.InputVolume) + " " + base + "}";
  if (f.Type == kSystemShortcutEvent) return "&{" + base + " " + std::to_string(f.OSKeyCode) + "}";
  if (f.Type == kPasteTextEvent) return "&{" + base + " " + f.Text + "}";
  if (f.Type == kOpenWebsiteEvent) return "&{" + base + " " + f.URL + "}";
  if (f.Type == kLaunchProgramEvent) return "&{" + base + " " + f.ProgramPath + "}";
  if (f.Type == kCombinationKeyEvent) {
    std::string list;
    for (uint16_t code : f.KeyCodes) list += (list.empty() ? "" : " ") + std::to_string(code);
    return "&{" + base + " [" + list + "]}";
  }
  return "&{" + base + "}";
}

// Works in two passes. A bad report code, or a value that is neither object nor null, empties the
// whole table, while a fault inside an entry costs that entry alone. A null table is empty without
// a log line. Keys are visited in text order and a later one replaces an earlier one with the same
// code, so "7" wins over "+7" when both are readable.
std::map<uint16_t, Action> unmarshalEventType(const nlohmann::json& table, const ActionFactory& make) {
  std::map<uint16_t, Action> out;
  if (table.is_null()) return out;
  // The whole table must be an object of report code to object (or null) before any entry counts.
  bool readable = table.is_object();
  if (readable) {
    for (const auto& [key, value] : table.items()) {
      uint16_t code = 0;
      if (!ParseReportCode(key, code) || !(value.is_object() || value.is_null())) {
        readable = false;
        break;
      }
    }
  }
  if (!readable) {
    QLOG_INFO("Failed to unmarshal profile evenType: %s", "not an object of report codes to actions");
    return out;
  }
  for (const auto& [key, value] : table.items()) {
    uint16_t code = 0;
    // The result needs no test, since the first pass has parsed each key.
    ParseReportCode(key, code);
    if (!value.is_object()) continue;
    auto type_it = value.find("type");
    if (type_it == value.end()) continue;
    if (!type_it->is_string()) {
      QLOG_ERROR("Failed to unmarshal profile evenType: %s", Compact(*type_it).c_str());
      continue;
    }
    const std::string type = type_it->get<std::string>();
    const FieldReader* reader = ReaderFor(type);
    if (reader == nullptr) {
      QLOG_ERROR("Failed to unmarshal profile evenType type: %s", type.c_str());
      continue;
    }
    ActionFields fields;
    fields.Type = reader->type;
    if (reader->key != nullptr) {
      auto field = value.find(reader->key);
      // A missing field drops the entry without a log line. A field that is present but null keeps
      // its default, so a null osKeyCode gives an action with key code 0.
      if (field == value.end()) continue;
      if (!reader->read(*field, fields)) {
        QLOG_ERROR("%s%s", reader->error, Compact(*field).c_str());
        continue;
      }
    }
    // The factory may return null for fields it makes no action from. Such an entry is left out,
    // so the map holds no null actions.
    if (Action action = make(std::move(fields))) out[code] = std::move(action);
  }
  return out;
}

}  // namespace qyx::keyevent
