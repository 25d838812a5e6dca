// The content part's types in the QML module "FDUIService.Models": the ContentModel singleton
// (listening to devicepage.open on the session bus) and one SideBarModel per side bar. Registered
// when the application object is made, in a program that links this library whole.
#include <QCoreApplication>
#include <QQmlEngine>

#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/SideBarModel.h"

namespace fdui {

void RegisterContentQmlTypes() {
  qmlRegisterSingletonType<ContentModel>("FDUIService.Models", 1, 0, "ContentModel", [](QQmlEngine*, QJSEngine*) {
    return new ContentModel(vesk::shared::DefaultDistributedCenter());
  });
  qmlRegisterType<SideBarModel>("FDUIService.Models", 1, 0, "SideBarModel");
}

}  // namespace fdui

namespace {
void RegisterContentQmlTypesAtStart() { fdui::RegisterContentQmlTypes(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(RegisterContentQmlTypesAtStart)
