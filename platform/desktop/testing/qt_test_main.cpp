// GoogleTest main of the Qt test programs: one application object on the main thread for the whole
// program: a QCoreApplication, or for programs with windows a QGuiApplication (QYX_QT_TEST_GUI) or a
// QApplication (QYX_QT_TEST_WIDGETS), as CMakeLists.txt builds it. Those draw off screen at
// scale 1 with Qt Quick's software renderer unless the environment names a platform, so pictures
// depend on no GL driver and no desktop setting. With QYX_TEST_XVFB set they run on a private Xvfb
// display of their own (real X focus, sizes applied by the X server).
#include <gtest/gtest.h>

#if defined(QYX_QT_TEST_WIDGETS) || defined(QYX_QT_TEST_GUI)
#define QYX_QT_TEST_WINDOWS
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/support/xvfb.h"
#endif

#if defined(QYX_QT_TEST_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(QYX_QT_TEST_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
#ifdef QYX_QT_TEST_WINDOWS
  std::unique_ptr<qyx::testing::Xvfb> xvfb;
  if (qEnvironmentVariableIsSet("QYX_TEST_XVFB")) {
    xvfb = qyx::testing::Xvfb::Start({1280, 800, false});
    if (!xvfb) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  qputenv("QT_SCALE_FACTOR", "1");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen") qputenv("QT_QUICK_BACKEND", "software");
#endif
  int status = 0;
  {
    TestApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
