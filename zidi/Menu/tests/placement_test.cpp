#include <gtest/gtest.h>

#include "zidi/Menu/PopupPlacement.h"

namespace zidi {
namespace {

TEST(PopupPlacement, AnchorIsTheIconOrThePointer) {
  EXPECT_EQ(popupAnchor(QRect(100, 0, 24, 24), QPoint(5, 5)), QRect(100, 0, 24, 24));
  EXPECT_EQ(popupAnchor(QRect(), QPoint(5, 7)), QRect(5, 7, 1, 1));
  EXPECT_EQ(popupAnchor(QRect(100, 0, 0, 0), QPoint(5, 7)), QRect(5, 7, 1, 1));
}

TEST(PopupPlacement, BelowATopIconAboveABottomOneAlwaysInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QRect underTopBar(0, 30, 1920, 1050);
  const QSize popup(376, 300);
  const struct {
    QRect anchor;
    QRect available;
    QSize popup;
    QPoint position;
  } rows[] = {
      // Top bar in the middle: centred below the icon.
      {{948, 2, 24, 24}, screen, popup, {771, 30}},
      // Top right corner: pushed left to the screen's edge.
      {{1890, 2, 24, 24}, screen, popup, {1544, 30}},
      // Top left corner.
      {{2, 2, 24, 24}, screen, popup, {0, 30}},
      // Bottom panel: above the icon.
      {{1800, 1050, 24, 24}, screen, popup, {1544, 746}},
      // Pointer in the middle-left of the screen's lower half.
      {{10, 700, 1, 1}, screen, popup, {0, 396}},
      // A panel that takes space: the window stays below it.
      {{948, 2, 24, 24}, underTopBar, popup, {771, 30}},
      // A window higher than the screen starts at its top.
      {{948, 1050, 24, 24}, screen, {376, 1500}, {771, 0}},
      // A second screen to the right.
      {{2500, 5, 20, 20}, QRect(1920, 0, 1280, 1024), popup, {2321, 29}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(popupPosition(r.anchor, r.popup, r.available), r.position)
        << r.anchor.x() << "," << r.anchor.y();
  }
}

}  // namespace
}  // namespace zidi
