/*
 * Holds the widgets' choices of picture, width and scroll position as functions of their arguments
 * alone, without any state, so they can be called in any order.
 */
#include "FDUIService/ViewModel/WidgetRules.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fdui {
namespace {

constexpr std::array<std::pair<Status, std::string_view>, 3> kStatusTexts{{
    {Status::normal, "normal"},
    {Status::hover, "hover"},
    {Status::pressed, "pressed"},
}};

// One pixel of slack at the end of a scrolled text.
constexpr double kEndTolerance = 1.0;

}  // namespace

std::string_view ToText(Status status) {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  return "normal";
}

std::optional<Status> StatusFromText(std::string_view text) {
  for (const auto& [value, name] : kStatusTexts) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::string_view ButtonStateName(bool isDisabled, bool isPress, bool isHover) {
  if (isDisabled) return "disable";
  if (isPress) return "press";
  if (isHover) return "hover";
  return "normal";
}

std::string ButtonBackgroundImage(std::string_view state, std::string_view part) {
  return "button_background/" + std::string(state) + "/" + std::string(part);
}

// The minimum applies before the outer margins: a title 60 wide gives 72, raised to 104, then 136;
// one 100 wide gives 112, then 144.
double ButtonWidth(double titleWidth) { return std::max(104.0, titleWidth + 2 * 6) + 2 * 16; }

std::string CheckboxImage(bool value, Status status) {
  return std::string("checkbox/") + (value ? "checked/" : "unchecked/") + std::string(ToText(status));
}

bool ScrolledToEnd(double contentHeight, double contentY, double viewHeight) {
  // Before layout all sizes can be 0, which would pass the test below and count the text as read.
  if (viewHeight <= 0) return false;  // not laid out yet
  // For a text 500 high in a view of 200, position 299 counts as the end and 298 does not.
  return contentHeight <= contentY + viewHeight + kEndTolerance;
}

bool ScrollerEnabled(double contentHeight, double viewHeight) { return contentHeight > viewHeight; }

double ScrolledBy(ScrollKey key, double contentY, double contentHeight, double viewHeight, double lineHeight) {
  const double last = std::max(0.0, contentHeight - viewHeight);
  const double line = std::max(1.0, lineHeight);
  // At least one line, so a page key still moves the text in a view lower than two lines. With a
  // text of 1000, a view of 300 and lines of 20, a page is 280 and the last position 700, so page
  // down from 500 reaches 780 and is cut to 700.
  const double page = std::max(line, viewHeight - line);
  double y = contentY;
  switch (key) {
    case ScrollKey::lineUp: y -= line; break;
    case ScrollKey::lineDown: y += line; break;
    case ScrollKey::pageUp: y -= page; break;
    case ScrollKey::pageDown: y += page; break;
    case ScrollKey::top: y = 0; break;
    case ScrollKey::end: y = last; break;
  }
  return std::clamp(y, 0.0, last);
}

}  // namespace fdui
