#include "zidi/Menu/BatteryWindow.h"
#include "zidi/Texts.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QtMath>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include "SharedLibrary/Logger/VESKLog.h"
#include "zidi/Menu/DevicePowerListModel.h"
#include "zidi/Menu/GearMenu.h"
#include "zidi/Menu/PopupPlacement.h"
#include "zidi/Menu/WindowAssets.h"

// The module's types and files live in this static library; the engine finds them by the module's
// name, so whoever shows this window links the module's plugin in with it.
Q_IMPORT_QML_PLUGIN(Ferrodock_ZidiPlugin)

namespace zidi {
namespace {

// A click on the tray icon first takes the focus from the open window (which closes it) and then
// arrives as a toggle: within this time after such a close the toggle is that same click.
constexpr qint64 kSameClickMs = 300;

// Positioners work out their size when polished, which happens only while the window renders:
// polish the tree (inner items first) so a window opens at its content's height, not at the
// height it had when it last rendered.
void PolishTree(QQuickItem* item) {
  for (QQuickItem* child : item->childItems()) PolishTree(child);
  item->ensurePolished();
}

}  // namespace

BatteryWindow::BatteryWindow(DevicePowerManager* manager, platform::desktop::ApplicationBus* bus,
                             const QString& uiAppId, const QString& uiAppPath, QObject* parent)
    : QObject(parent),
      model_(std::make_unique<DevicePowerListModel>(manager)),
      gear_(std::make_unique<GearMenu>()) {
  gear_->setUIApp(bus, uiAppId, uiAppPath);
  connect(gear_.get(), &GearMenu::openUIAppRequested, this, &BatteryWindow::openUIAppRequested);
  connect(gear_.get(), &GearMenu::uninstallRequested, this, &BatteryWindow::uninstallRequested);
  connect(gear_.get(), &GearMenu::quitRequested, this, &BatteryWindow::quitRequested);
  // After the menu or an alert the focus belongs to the window again.
  connect(gear_.get(), &GearMenu::busyChanged, this, [this] {
    if (!gear_->busy() && view_ && view_->isVisible()) view_->requestActivate();
  });
}

// The window goes first, its last signals (hidden, inactive) not reaching this half-destroyed
// object: its QML holds the model and the menu.
BatteryWindow::~BatteryWindow() {
  if (view_) {
    view_->removeEventFilter(this);
    disconnect(view_.get(), nullptr, this, nullptr);
    view_.reset();
  }
  gear_.reset();
  model_.reset();
}

QQuickView& BatteryWindow::view() {
  if (view_) return *view_;
  view_ = std::make_unique<QQuickView>();
  view_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  view_->setTitle(QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
  view_->setColor(colorNamed(QStringLiteral("devicePowerBackground")));
  view_->setResizeMode(QQuickView::SizeViewToRootObject);
  view_->setInitialProperties({
      {QStringLiteral("devices"), QVariant::fromValue(static_cast<QObject*>(model_.get()))},
      {QStringLiteral("gearMenu"), QVariant::fromValue(static_cast<QObject*>(gear_.get()))},
      {QStringLiteral("batteryWindow"), QVariant::fromValue(static_cast<QObject*>(this))},
      {QStringLiteral("titleText"), view_->title()},
      {QStringLiteral("emptyText"), qtTrId("power_no_device")},
      {QStringLiteral("detailText"), qtTrId("power_detail")},
      {QStringLiteral("badgeColor"), colorNamed(QStringLiteral("connectionTypeBadgeBackground"))},
      {QStringLiteral("hoverColor"), colorNamed(QStringLiteral("hover"))},
      {QStringLiteral("gearNormalImage"), imageSource(QStringLiteral("icSetting_normal"))},
      {QStringLiteral("gearHoverImage"), imageSource(QStringLiteral("icSetting_hover"))},
  });
  view_->setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ferrodock/Zidi/DevicePowerView.qml")));
  if (view_->status() != QQuickView::Ready) {
    failed_ = true;
    for (const auto& error : view_->errors()) {
      vesk::shared::VESKLog::shared().error("Battery window: " + error.toString().toStdString());
    }
  }

  connect(view_.get(), &QWindow::activeChanged, this, [this] {
    if (!view_->isActive()) closeUnlessBusy();
  });
  connect(view_.get(), &QWindow::visibleChanged, this, &BatteryWindow::openChanged);
  // The content grew or shrank while open: keep the window at its anchor and inside the screen.
  connect(view_.get(), &QWindow::heightChanged, this, [this] {
    if (view_->isVisible()) place();
  });
  view_->installEventFilter(this);
  return *view_;
}

QQuickWindow* BatteryWindow::window() { return &view(); }

bool BatteryWindow::hasErrors() {
  view();
  return failed_;
}

bool BatteryWindow::isOpen() const { return view_ && view_->isVisible(); }

void BatteryWindow::openDeviceDetail(const QString& pid) {
  emit devicePageRequested(pid);
  QTimer::singleShot(0, this, &BatteryWindow::showMenuWindow);
}

void BatteryWindow::showMenuWindow() {
  if (isOpen()) {
    close();
    return;
  }
  if (closedByFocusLoss_.isValid() && closedByFocusLoss_.elapsed() < kSameClickMs) {
    closedByFocusLoss_.invalidate();
    return;
  }
  open();
}

void BatteryWindow::open() {
  QQuickView& shown = view();
  if (failed_) return;
  place();
  shown.show();
  shown.raise();
  shown.requestActivate();
}

void BatteryWindow::close() {
  closedByFocusLoss_.invalidate();
  if (view_) view_->hide();
}

void BatteryWindow::place() {
  const QRect anchor = popupAnchor(anchor_ ? anchor_() : QRect(), QCursor::pos());
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  if (!view_->isVisible() && view_->rootObject() != nullptr) PolishTree(view_->rootObject());
  const QSize size(kMenuWindowWidth, view_->rootObject() ? qCeil(view_->rootObject()->height()) : view_->height());
  view_->setPosition(popupPosition(anchor, size, screen->availableGeometry()));
}

bool BatteryWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_.get() && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (QKeySequence(key->keyCombination()) == gear_->quitAction()->shortcut()) {
      gear_->quitAction()->trigger();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void BatteryWindow::closeUnlessBusy() {
  if (!isOpen() || gear_->busy()) return;
  view_->hide();
  closedByFocusLoss_.start();
}

}  // namespace zidi
