#pragma once
// The battery window: a frameless QQuickWindow, 376 wide and as high as its content, over the
// colour "devicePowerBackground", showing DevicePowerView (the QML module Ferrodock.Zidi)
// over the list model and the gear menu. showMenuWindow toggles it, the way a click on the tray
// icon does; it opens at the tray icon (or the pointer when the tray gives no geometry) inside the
// screen, and closes when it loses the focus unless the gear menu or an alert is open.
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQuickView;
class QQuickWindow;

namespace zidi {

class DevicePowerListModel;
class GearMenu;

inline constexpr int kMenuWindowWidth = 376;

class MenuWindow : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes the window.")

 public:
  MenuWindow(DevicePowerListModel* model, GearMenu* gearMenu, QObject* parent = nullptr);
  ~MenuWindow() override;

  QQuickWindow* window() const;
  bool isOpen() const;
  // The QML failed to load (logged): the window stays closed.
  bool hasErrors() const { return failed_; }

  // The tray icon's geometry in global logical pixels, empty when the tray host gives none.
  void setAnchorProvider(std::function<QRect()> provider) { anchor_ = std::move(provider); }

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
  void openChanged();

 protected:
  // Ctrl+Q in the window chooses the gear menu's quit command. (A QShortcut on a QWindow never
  // matches in a QApplication, whose shortcut map looks for an active widget window.)
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  void closeUnlessBusy();

  std::unique_ptr<QQuickView> view_;
  GearMenu* gearMenu_;
  std::function<QRect()> anchor_;
  QElapsedTimer closedByFocusLoss_;
  bool failed_ = false;
};

}  // namespace zidi
