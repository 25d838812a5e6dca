// GoogleTest main for tests of Qt objects: one QCoreApplication on the main thread, with no
// platform plugin.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
