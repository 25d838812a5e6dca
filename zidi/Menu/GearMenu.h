#pragma once
// The gear button's menu of the battery window's title row: open the UI host, uninstall, and
// (after a divider) quit with Ctrl+Q. Quit and uninstall ask first in an application-modal alert
// (title, message, the confirm button first and the cancel button second; Esc or closing the
// alert cancels). A QMenu, not a QML Menu: the popup is too small to hold one.
//
// What the commands do lies with the program: it connects openUIAppRequested to openUIApp,
// uninstallRequested to the uninstall, and quitRequested to its orderly quit. Before
// quitRequested the menu asks the UI host to quit over the application bus (terminateUIApp:
// ActivateAction("quit"), not waited for); without a UI host id it quits alone.
#include <functional>
#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

class QMenu;
class QAction;
class QMessageBox;

namespace platform::desktop {
class ApplicationBus;
}

namespace zidi {

struct AlertTexts {
  QString title;
  QString message;
  QString confirm;
  QString cancel;
};

// The quit and uninstall alerts' texts, localised.
AlertTexts quitAlertTexts();
AlertTexts uninstallAlertTexts();

// The alert's measures: its icon (the application's) and the width its message wraps in.
inline constexpr int kAlertIconSize = 64;
inline constexpr int kAlertLeastTextWidth = 320;
inline constexpr int kAlertMostTextWidth = 560;

// The application-modal QMessageBox of an alert: the application's icon, the title and the
// message, the confirm button (default) and the cancel button (Esc, close), wide enough for the
// message to read in two or three lines.
std::unique_ptr<QMessageBox> makeAlert(const AlertTexts& texts);
// Shows makeAlert's box and answers whether its confirm button was chosen.
bool runAlert(const AlertTexts& texts);

class GearMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes the gear menu.")
  // True while the menu or one of its alerts is open: the window stays open meanwhile.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  using AlertRunner = std::function<bool(const AlertTexts&)>;

  explicit GearMenu(QObject* parent = nullptr);
  ~GearMenu() override;

  QMenu* menu() const { return menu_.get(); }
  QAction* quitAction() const { return quit_; }
  bool busy() const { return menuOpen_ || alertOpen_; }

  // The alert (tests answer it themselves).
  void setAlertRunner(AlertRunner runner) { runAlert_ = std::move(runner); }
  // The UI host: its bus name (the bundle id) and object path on `bus`, which must outlive the menu.
  void setUIApp(platform::desktop::ApplicationBus* bus, QString uiAppId, QString uiAppPath);

  // Asks the UI host to quit and does not wait for it. Nothing without a bus or an id.
  void terminateUIApp();

  // Opens the menu with its top-left corner at a global position (logical pixels).
  Q_INVOKABLE void popup(qreal x, qreal y);

 public slots:
  void showQuitAlert();
  void showUninstallAlert();

 signals:
  void busyChanged();
  void openUIAppRequested();
  void uninstallRequested();
  void quitRequested();

 private:
  bool ask(const AlertTexts& texts);
  void setMenuOpen(bool open);

  std::unique_ptr<QMenu> menu_;
  QAction* quit_ = nullptr;
  AlertRunner runAlert_ = runAlert;
  platform::desktop::ApplicationBus* bus_ = nullptr;
  QString uiAppId_;
  QString uiAppPath_;
  bool menuOpen_ = false;
  bool alertOpen_ = false;
};

}  // namespace zidi
