#pragma once
// The dark appearance both applications give their widget windows (file dialogs, message boxes):
// the Fusion style with a dark palette, so that no widget window shows the light system palette
// beside the applications' dark screens.
#include <QPalette>

class QApplication;

namespace platform::desktop {

// The applications' dark palette.
QPalette DarkPalette();
// Fusion with DarkPalette() for every widget of `app`.
void UseDarkAppearance(QApplication& app);

}  // namespace platform::desktop
