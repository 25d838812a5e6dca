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
      gear_(std::make_unique<GearMenu>()) {
  gear_->setUIApp(bus, uiAppId, uiAppPath);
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

MenuWindow& BatteryWindow::window() const {
  if (!window_) {
    window_ = std::make_unique<MenuWindow>(model_.get(), gear_.get());
    window_->setAnchorProvider(anchor_);
    connect(window_.get(), &MenuWindow::devicePageRequested, this, &BatteryWindow::devicePageRequested);
  }
  return *window_;
}

void BatteryWindow::setAnchorProvider(std::function<QRect()> provider) {
  anchor_ = std::move(provider);
  if (window_) window_->setAnchorProvider(anchor_);
}

void BatteryWindow::showMenuWindow() { window().showMenuWindow(); }

}  // namespace zidi
