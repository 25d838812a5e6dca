/*
 * Builds each device event as one string: Open starts the nested device_type and device elements,
 * Element and Serial add the children, and kClose ends what Open left open. The functions keep no
 * state, so calls may come in any order. Children are appended in the order the receiver sees
 * them, and numbers are written in decimal.
 */
#include "qyx-service/internal/pkg/keyevent/device_events.h"

namespace qyx::keyevent {
namespace {

// Leaves two elements open, so each caller must append kClose. Both arguments go into attributes
// unescaped: callers pass a constant kind and decimal digits.
std::string Open(std::string_view kind, std::string_view pid_text) {
  std::string out = "<root><device_type key=\"";
  out += kind;
  out += "\"><device key=\"";
  out += pid_text;
  out += "\">";
  return out;
}
constexpr std::string_view kClose = "</device></device_type></root>";

// The value is inserted as it is, so text from a device must be escaped before the call. The 5 in
// the reserve counts the markup characters: two pairs of angle brackets and a slash.
std::string Element(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() * 2 + value.size() + 5);
  out += '<';
  out += name;
  out += '>';
  out += value;
  out += "</";
  out += name;
  out += '>';
  return out;
}
std::string Element(std::string_view name, int value) { return Element(name, std::to_string(value)); }
std::string Serial(std::string_view sn) { return Element("sn", XmlEscape(sn)); }

}  // namespace

// Splits the key id into low byte for the column and high byte for the row: 0x0508 gives col 8 and
// row 5.
std::string KeyboardHotKeyEvent(uint16_t pid, std::string_view sn, uint16_t key_id) {
  return Open(kKindKeyboardText, std::to_string(pid)) + Serial(sn) + "<cmd>1</cmd>" + Element("col", key_id & 0xFF) +
         Element("row", key_id >> 8) + "<state>1</state>" + std::string(kClose);
}

// An empty serial drops its element, but through the receiver the dongle element is written even
// when dongle_sn is empty.
std::string KeyboardConnectionEvent(uint16_t pid, std::string_view sn, bool through_receiver,
                                    std::string_view dongle_sn, int alive) {
  std::string prefix;
  if (!sn.empty()) prefix += Serial(sn);
  if (through_receiver) prefix += Element("unify_dongle_sn", XmlEscape(dongle_sn));
  return Open(kKindKeyboardText, std::to_string(pid)) + prefix + "<cmd>002</cmd>" +
         Element("keyboardisalive", alive) + std::string(kClose);
}

std::string KeyboardLeverEvent(uint16_t pid, int lever) {
  return Open(kKindKeyboardText, std::to_string(pid)) + "<cmd>100</cmd>" + Element("lever_index", lever) +
         std::string(kClose);
}

std::string KeyboardBrightnessEvent(uint16_t pid, int brightness) {
  return Open(kKindKeyboardText, std::to_string(pid)) + "<cmd>101</cmd>" + Element("brightness", brightness) +
         std::string(kClose);
}

std::string KeyboardSwipeEvent(uint16_t pid, std::string_view sn, int amoled_index) {
  return Open(kKindKeyboardText, std::to_string(pid)) + Serial(sn) + "<cmd>103</cmd>" +
         Element("amoled_index", amoled_index) + std::string(kClose);
}

std::string KeyboardSwipeOrTapEvent(uint16_t pid, std::string_view sn, int cmd, int function, int subfunction,
                                    int parameter) {
  return Open(kKindKeyboardText, std::to_string(pid)) + Serial(sn) + Element("cmd", cmd) +
         Element("amoled_function", function) + Element("subfunction", subfunction) +
         Element("parameter", parameter) + std::string(kClose);
}

std::string MouseKeyEvent(uint16_t pid, std::string_view sn, uint16_t key_id, int state) {
  return Open(kKindMouseText, std::to_string(pid)) + Serial(sn) + "<cmd>001</cmd>" + Element("col", key_id & 0xFF) +
         Element("row", key_id >> 8) + Element("state", state) + std::string(kClose);
}

// The inner text goes in verbatim, so the caller must have escaped any device text inside it.
std::string MouseInfoEvent(uint16_t pid, std::string_view sn, std::string_view code, std::string_view inner) {
  return Open(kKindMouseText, std::to_string(pid)) + Serial(sn) + Element("cmd", code) + std::string(inner) +
         std::string(kClose);
}

}  // namespace qyx::keyevent
