// The device web view's host type in "FDUIService.Models" (plain tree only: it links QtWebEngine).
#include <QCoreApplication>
#include <QQmlEngine>

#include "FDUIService/View/DeviceWebHost.h"

namespace fdui {

void RegisterWebQmlTypes() { qmlRegisterType<DeviceWebHost>("FDUIService.Models", 1, 0, "DeviceWebHost"); }

}  // namespace fdui

namespace {
void RegisterWebQmlTypesAtStart() { fdui::RegisterWebQmlTypes(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RegisterWebQmlTypesAtStart)
