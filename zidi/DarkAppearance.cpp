/*
 * Gives the whole application one fixed dark look, independent of the desktop's own theme, by
 * setting a style and a palette on it.
 */
#include "DarkAppearance.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

namespace zidi {

void useDarkAppearance(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette dark;
  const QColor window(45, 45, 48), base(30, 30, 30), text(230, 230, 230), accent(10, 132, 255);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::BrightText, Qt::white);
  dark.setColor(QPalette::Highlight, accent);
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, accent);
  // A colour set without a group goes to all three groups, disabled included, so these two grey
  // overrides must come after the general calls or they would be overwritten.
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(128, 128, 128));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(128, 128, 128));
  app.setPalette(dark);
}

}  // namespace zidi
