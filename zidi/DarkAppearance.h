#pragma once
// The program's look: the platform's dark appearance, Fusion with a dark palette.
class QApplication;

namespace zidi {

void useDarkAppearance(QApplication& app);

}  // namespace zidi
