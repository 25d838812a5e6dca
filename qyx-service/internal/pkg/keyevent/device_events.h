#pragma once
// The XML device events sent to the web framework: one line each, no declaration, no spaces.
// Serial numbers are XML-escaped, so a serial a device reports cannot change an event's shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "qyx/xml_escape.h"

namespace qyx::keyevent {

// &, <, >, " and ' as entities.
using utils::XmlEscape;

// Device kind texts of the `device_type` element.
inline constexpr const char* kKindMouseText = "1";
inline constexpr const char* kKindKeyboardText = "2";

std::string KeyboardHotKeyEvent(uint16_t pid, std::string_view sn, uint16_t key_id);
// prefix: "<sn>…</sn>" when sn is not empty, then "<unify_dongle_sn>…</unify_dongle_sn>" through
// the receiver.
std::string KeyboardConnectionEvent(uint16_t pid, std::string_view sn, bool through_receiver,
                                    std::string_view dongle_sn, int alive);
std::string KeyboardLeverEvent(uint16_t pid, int lever);
std::string KeyboardBrightnessEvent(uint16_t pid, int brightness);
std::string KeyboardSwipeEvent(uint16_t pid, std::string_view sn, int amoled_index);
// cmd 104, 105 or 106.
std::string KeyboardSwipeOrTapEvent(uint16_t pid, std::string_view sn, int cmd, int function, int subfunction,
                                    int parameter);
std::string MouseKeyEvent(uint16_t pid, std::string_view sn, uint16_t key_id, int state);
// Device-information event: code "004", "002", ... and its inner elements (already formed).
std::string MouseInfoEvent(uint16_t pid, std::string_view sn, std::string_view code, std::string_view inner);

}  // namespace qyx::keyevent
