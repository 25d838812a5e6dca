// The content part's types in the QML module "FDUIService.Models": the ContentModel singleton
// (fed by the device manager, listening to devicepage.open on the session bus) and one
// SideBarModel per side bar. Registered
// when the application object is made, in a program that links this library whole.
#include <QCoreApplication>
#include <QQmlEngine>

#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/DeviceManager.h"
#include "FDUIService/ViewModel/SideBarModel.h"

namespace fdui {

// Once per process: the start-up hook and a test may both call it.
void RegisterContentQmlTypes() {
  static const bool registered = [] {
    qmlRegisterSingletonType<ContentModel>("FDUIService.Models", 1, 0, "ContentModel", [](QQmlEngine*, QJSEngine*) {
      auto* model = new ContentModel(vesk::shared::DefaultDistributedCenter());
      // The device list follows the process's device manager (none in tests that feed it).
      if (DeviceManager* manager = DeviceManager::shared()) {
        QObject::connect(manager, &DeviceManager::connectedListChanged, model,
                         [model, manager] { model->setDevices(manager->connectedList()); });
        model->setDevices(manager->connectedList());
      }
      return model;
    });
    qmlRegisterType<SideBarModel>("FDUIService.Models", 1, 0, "SideBarModel");
    return true;
  }();
  (void)registered;
}

}  // namespace fdui

namespace {
void RegisterContentQmlTypesAtStart() { fdui::RegisterContentQmlTypes(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RegisterContentQmlTypesAtStart)
