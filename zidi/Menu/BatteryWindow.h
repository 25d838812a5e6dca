#pragma once
// The battery window in one piece, for the program: the list model fed by DevicePowerManager, the
// gear menu and the popup window. The program connects its side:
//   delegate.showMenuWindow → showMenuWindow()        (tray icon click, hub cmd "10202")
//   devicePageRequested(pid) → openDevicePage(pid)   (the window then closes itself)
//   openUIAppRequested → openUIApp, uninstallRequested → runUninstall,
//   quitRequested → the orderly quit (the UI host was already asked to quit)
// and gives the tray icon's geometry with setAnchorProvider. The window itself (its QQuickView,
// QML and scene graph) is made when it is first needed, so a tray application whose window is
// never opened carries none of it.
#include <functional>
#include <memory>

#include <QObject>
#include <QRect>
#include <QString>

namespace platform::desktop {
class ApplicationBus;
}

namespace zidi {

class DevicePowerListBinding;
class DevicePowerListModel;
class DevicePowerManager;
class GearMenu;
class MenuWindow;

class BatteryWindow : public QObject {
  Q_OBJECT

 public:
  // manager and bus (may be null: quitting then ends Zidi alone) must outlive the window.
  BatteryWindow(DevicePowerManager* manager, platform::desktop::ApplicationBus* bus, const QString& uiAppId,
                const QString& uiAppPath, QObject* parent = nullptr);
  ~BatteryWindow() override;

  void setAnchorProvider(std::function<QRect()> provider);

  // The window, made now when it was not yet.
  MenuWindow& window() const;
  bool windowMade() const { return window_ != nullptr; }
  GearMenu& gearMenu() const { return *gear_; }
  DevicePowerListModel& model() const { return *model_; }

 public slots:
  void showMenuWindow();

 signals:
  void devicePageRequested(const QString& pid);
  void openUIAppRequested();
  void uninstallRequested();
  void quitRequested();

 private:
  std::unique_ptr<DevicePowerListModel> model_;
  std::unique_ptr<DevicePowerListBinding> binding_;
  std::unique_ptr<GearMenu> gear_;
  std::function<QRect()> anchor_;
  mutable std::unique_ptr<MenuWindow> window_;
};

}  // namespace zidi
