// The window's tests need one QApplication for the whole program. Without a display named in the
// environment they draw off screen, with Qt Quick's software renderer so pictures do not depend on
// a GL driver. With ZIDI_TEST_XVFB set they run on a private Xvfb display of their own (real X
// focus, sizes applied by the X server).
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include "tests/support/xvfb.h"

int main(int argc, char** argv) {
  std::unique_ptr<qyx::testing::Xvfb> xvfb;
  if (qEnvironmentVariableIsSet("ZIDI_TEST_XVFB")) {
    xvfb = qyx::testing::Xvfb::Start({1280, 800, false});
    if (!xvfb) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
