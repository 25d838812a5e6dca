#pragma once
// Where the battery window opens: centred under the tray icon when the icon sits in the upper
// half of its screen, above it otherwise, and always inside the screen's available area. When the
// tray gives no icon geometry (StatusNotifierItem hosts do not), the pointer stands in for it.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace zidi {

// Gap between the icon and the window, in logical pixels.
inline constexpr int kPopupGap = 4;

// The anchor: the icon's geometry when it is valid and not empty, else the 1 × 1 rectangle at the
// pointer.
QRect popupAnchor(const QRect& iconGeometry, const QPoint& cursor);

// The top-left corner of a window of size popup at anchor, inside available (a window larger than
// available starts at available's top-left corner).
QPoint popupPosition(const QRect& anchor, const QSize& popup, const QRect& available);

}  // namespace zidi
