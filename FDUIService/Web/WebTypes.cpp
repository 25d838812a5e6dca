// The device web view's host type in "FDUIService.Models" (plain tree only: it links QtWebEngine).
#include <QCoreApplication>
#include <QQmlEngine>

#include "FDUIService/Web/DeviceWebHost.h"
#include "FDUIService/ViewModel/ContentModel.h"

namespace fdui {

// Once per process: the start-up hook and a test may both call it.
void RegisterWebQmlTypes() {
  static const bool registered = [] {
    qmlRegisterType<DeviceWebHost>("FDUIService.Models", 1, 0, "DeviceWebHost");
    ContentModel::setWebViewAvailable(true);
    return true;
  }();
  (void)registered;
}

}  // namespace fdui

namespace {
void RegisterWebQmlTypesAtStart() { fdui::RegisterWebQmlTypes(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RegisterWebQmlTypesAtStart)
