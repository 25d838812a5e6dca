#include "zidi/Menu/PopupPlacement.h"

#include <algorithm>

namespace zidi {

QRect popupAnchor(const QRect& iconGeometry, const QPoint& cursor) {
  if (iconGeometry.isValid() && !iconGeometry.isEmpty()) return iconGeometry;
  return QRect(cursor, QSize(1, 1));
}

QPoint popupPosition(const QRect& anchor, const QSize& popup, const QRect& available) {
  const bool upperHalf = anchor.center().y() < available.center().y();
  int x = anchor.center().x() - popup.width() / 2;
  int y = upperHalf ? anchor.bottom() + 1 + kPopupGap : anchor.top() - kPopupGap - popup.height();
  // Right and bottom first, so that a window larger than the area ends at its top-left corner.
  x = std::max(std::min(x, available.right() + 1 - popup.width()), available.left());
  y = std::max(std::min(y, available.bottom() + 1 - popup.height()), available.top());
  return {x, y};
}

}  // namespace zidi
