#pragma once
// The bound-action interface where key bindings meet the actions that run them, and the
// actions' JSON form in the profile file.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qyx::keyevent {

// "type" values of the actions.
inline constexpr const char* kShowDesktopEvent = "ShowDesktopEvent";
inline constexpr const char* kStealthEvent = "StealthEvent";
inline constexpr const char* kSystemShortcutEvent = "SystemShortcutEvent";
inline constexpr const char* kMuteMicrophoneEvent = "MuteMicrophoneEvent";
inline constexpr const char* kPasteTextEvent = "PasteTextEvent";
inline constexpr const char* kOpenWebsiteEvent = "OpenWebsiteEvent";
inline constexpr const char* kLaunchProgramEvent = "LaunchProgramEvent";
inline constexpr const char* kCombinationKeyEvent = "CombinationKeyEvent";

// An action's data: its type value and the fields its type uses (the others stay empty).
struct ActionFields {
  std::string Type;
  uint16_t OSKeyCode = 0;
  int64_t InputVolume = 0;
  std::string Text;
  std::string URL;
  std::string ProgramPath;
  std::vector<uint16_t> KeyCodes;

  bool operator==(const ActionFields&) const = default;
};

// One bound action. `Do` runs on the task that handles the device's report, after the profile
// store's lock is released; an action that changes itself when it runs guards its own state.
class EventType {
 public:
  virtual ~EventType() = default;
  virtual void Do() = 0;
  virtual ActionFields Fields() const = 0;
};

// Shared, so a lookup can take the action out under the store's lock and run it after.
using Action = std::shared_ptr<EventType>;
// Makes the runnable action for fields read from a profile file or made by button assignment.
using ActionFactory = std::function<Action(ActionFields)>;

// The action's JSON object, fields in declaration order ("inputVolume" before "type").
nlohmann::ordered_json ActionToJson(const ActionFields& fields);
// The action with its field values, for log lines: &{{ShowDesktopEvent}}, &{{SystemShortcutEvent} 12}.
std::string DescribeAction(const ActionFields& fields);

// The action of a shortcut menu choice: "0" quit, "1" show desktop, "2" cut, "3" copy, "4" paste,
// "5" undo, "6" switch application. Any other text (a longer one too) gives none.
std::optional<ActionFields> shortcutEvent(std::string_view choice);

// Reads one action table: an object from decimal report code to action object. Entries that
// cannot be read are logged and skipped; a table that is not such an object reads as empty.
std::map<uint16_t, Action> unmarshalEventType(const nlohmann::json& table, const ActionFactory& make);

}  // namespace qyx::keyevent
