#include "zidi/Menu/BatteryWindow.h"

#include "zidi/Menu/DevicePowerListBinding.h"
#include "zidi/Menu/DevicePowerListModel.h"
#include "zidi/Menu/GearMenu.h"
#include "zidi/Menu/MenuWindow.h"

namespace zidi {

BatteryWindow::BatteryWindow(DevicePowerManager* manager, platform::desktop::ApplicationBus* bus,
                             const QString& uiAppId, const QString& uiAppPath, QObject* parent)
    : QObject(parent),
      model_(std::make_unique<DevicePowerListModel>()),
      binding_(std::make_unique<DevicePowerListBinding>(manager, model_.get())),
      gear_(std::make_unique<GearMenu>()),
      window_(std::make_unique<MenuWindow>(model_.get(), gear_.get())) {
  gear_->setUIApp(bus, uiAppId, uiAppPath);
  connect(window_.get(), &MenuWindow::devicePageRequested, this, &BatteryWindow::devicePageRequested);
  connect(gear_.get(), &GearMenu::openUIAppRequested, this, &BatteryWindow::openUIAppRequested);
  connect(gear_.get(), &GearMenu::uninstallRequested, this, &BatteryWindow::uninstallRequested);
  connect(gear_.get(), &GearMenu::quitRequested, this, &BatteryWindow::quitRequested);
}

// The window goes first: its QML holds the model and the menu.
BatteryWindow::~BatteryWindow() {
  window_.reset();
  gear_.reset();
  binding_.reset();
}

void BatteryWindow::setAnchorProvider(std::function<QRect()> provider) {
  window_->setAnchorProvider(std::move(provider));
}

void BatteryWindow::showMenuWindow() { window_->showMenuWindow(); }

}  // namespace zidi
