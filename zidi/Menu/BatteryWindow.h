#pragma once
// The battery window: a frameless QQuickWindow, 376 wide and as high as its content, over the
// colour "devicePowerBackground", showing DevicePowerView (the QML module Ferrodock.Zidi) over
// the list model, which follows DevicePowerManager, and the gear menu. showMenuWindow toggles it,
// the way a click on the tray icon does; it opens at the tray icon (or the pointer when the tray
// gives no geometry) inside the screen, and closes when it loses the focus unless the gear menu or
// an alert is open.
//
// The program connects its side:
//   delegate.showMenuWindow → showMenuWindow()        (tray icon click, hub cmd "10202")
//   devicePageRequested(pid) → openDevicePage(pid)   (the window then closes itself)
//   openUIAppRequested → openUIApp, uninstallRequested → runUninstall,
//   quitRequested → the orderly quit (the UI host was already asked to quit)
// and gives the tray icon's geometry with setAnchorProvider. The window itself (its QQuickView,
// QML and scene graph) is made when it is first needed, so a tray application whose window is
// never opened carries none of it.
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQuickView;
class QQuickWindow;

namespace platform::desktop {
class ApplicationBus;
}

namespace zidi {

class DevicePowerListModel;
class DevicePowerManager;
class GearMenu;

inline constexpr int kMenuWindowWidth = 376;

class BatteryWindow : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes the window.")

 public:
  // manager and bus (may be null: quitting then ends Zidi alone) must outlive the window.
  BatteryWindow(DevicePowerManager* manager, platform::desktop::ApplicationBus* bus, const QString& uiAppId,
                const QString& uiAppPath, QObject* parent = nullptr);
  ~BatteryWindow() override;

  // The tray icon's geometry in global logical pixels, empty when the tray host gives none.
  void setAnchorProvider(std::function<QRect()> provider) { anchor_ = std::move(provider); }

  GearMenu& gearMenu() const { return *gear_; }
  DevicePowerListModel& model() const { return *model_; }

  // The window, made now when it was not yet.
  QQuickWindow* window();
  bool windowMade() const { return view_ != nullptr; }
  bool isOpen() const;
  // The QML failed to load (logged): the window stays closed. Makes the window.
  bool hasErrors();

  // The detail link: devicePageRequested(pid) (the program opens the page), then, queued, the
  // window toggles (closes).
  Q_INVOKABLE void openDeviceDetail(const QString& pid);

 public slots:
  // Opens the window when closed, closes it when open.
  void showMenuWindow();
  void open();
  void close();

 signals:
  void devicePageRequested(const QString& pid);
  void openUIAppRequested();
  void uninstallRequested();
  void quitRequested();
  void openChanged();

 protected:
  // Ctrl+Q in the window chooses the gear menu's quit command. (A QShortcut on a QWindow never
  // matches in a QApplication, whose shortcut map looks for an active widget window.)
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QQuickView& view();
  void place();
  void closeUnlessBusy();

  std::unique_ptr<DevicePowerListModel> model_;
  std::unique_ptr<GearMenu> gear_;
  std::unique_ptr<QQuickView> view_;
  std::function<QRect()> anchor_;
  QElapsedTimer closedByFocusLoss_;
  bool failed_ = false;
};

}  // namespace zidi
