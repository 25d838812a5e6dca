#pragma once
// The decisions behind FDUIService's widgets, as plain functions: which picture a button or a
// checkbox shows, when a scrolling text counts as read.
// The QML widgets only bind to these (through WidgetRulesObject) and lay out.
#include <optional>
#include <string>
#include <string_view>

namespace fdui {

// Pointer state of a view (VESKStatusPresentModifier's Status).
enum class Status { normal, hover, pressed };
std::string_view ToText(Status status);
// One of "normal", "hover", "pressed"; anything else gives no status.
std::optional<Status> StatusFromText(std::string_view text);

// VESKButton: "disable" when disabled, else "press" while held, else "hover", else "normal".
std::string_view ButtonStateName(bool isDisabled, bool isPress, bool isHover);
// "button_background/<state>/<part>", part "left", "middle" or "right".
std::string ButtonBackgroundImage(std::string_view state, std::string_view part);
// The button's width for a title `titleWidth` wide: the title with 6 on each side, at least 104,
// plus 16 on each side (at least 136).
double ButtonWidth(double titleWidth);
inline constexpr double kButtonHeight = 32;

// VESKCheckbox: "checkbox/checked/<status>" or "checkbox/unchecked/<status>".
std::string CheckboxImage(bool value, Status status);

// VESKScrollView: the end of the text is in view (within 1 px, so rounding in the layout never
// keeps a reader from the end). A text that fits without scrolling is in view at once.
bool ScrolledToEnd(double contentHeight, double contentY, double viewHeight);
// The scroller shows (and the wheel scrolls) only when the text is taller than the view.
bool ScrollerEnabled(double contentHeight, double viewHeight);

// What a navigation key asks of a scrolling text.
enum class ScrollKey { lineUp, lineDown, pageUp, pageDown, top, end };
// The text's position after `key`: a line, or a page (the view's height less one line, so the
// last line read stays in view), up or down, or either end; always within the text.
double ScrolledBy(ScrollKey key, double contentY, double contentHeight, double viewHeight, double lineHeight);

}  // namespace fdui
