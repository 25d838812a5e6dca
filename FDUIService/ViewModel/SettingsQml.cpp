// The settings page's model as the singleton "SettingsModel" of the QML module
// "FDUIService.Models", registered when the application object is made.
#include <QCoreApplication>
#include <QQmlEngine>

#include "FDUIService/ViewModel/QmlBridge.h"
#include "FDUIService/ViewModel/SettingsModel.h"
#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"

namespace fdui {

void RegisterSettingsQmlTypes() {
  qmlRegisterSingletonType<SettingsModel>(kModelsUri, 1, 0, "SettingsModel", [](QQmlEngine*, QJSEngine*) -> QObject* {
    std::shared_ptr<QSettings> settings = OpenUserDefaults();
    if (!settings) vesk::shared::VESKLog::shared().error("No user defaults file: the log switch is kept in memory");
    return SettingsModel::createForApplication(std::move(settings));
  });
}

}  // namespace fdui

namespace {
void RegisterSettingsQmlTypesAtStart() { fdui::RegisterSettingsQmlTypes(); }
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(RegisterSettingsQmlTypesAtStart)
