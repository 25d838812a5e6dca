#include "zidi/Menu/GearMenu.h"

#include <QAbstractButton>
#include <QAction>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>

#include <algorithm>

#include "platform/desktop/application_bus.h"
#include "zidi/Texts.h"
#include "zidi/Menu/WindowAssets.h"

namespace zidi {

AlertTexts quitAlertTexts() {
  return {productText(QT_TRID_NOOP("%@_alert_quit_title")), qtTrId("alert_quit_message"), qtTrId("alert_quit_confirm"),
          qtTrId("alert_quit_cancel")};
}

AlertTexts uninstallAlertTexts() {
  return {productText(QT_TRID_NOOP("%@_alert_uninstall_title")), qtTrId("alert_uninstall_message"),
          qtTrId("alert_uninstall_confirm"), qtTrId("alert_quit_cancel")};
}

std::unique_ptr<QMessageBox> makeAlert(const AlertTexts& texts) {
  auto box = std::make_unique<QMessageBox>();
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowTitle(QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
  // The default style with the application's icon.
  const qreal ratio = box->devicePixelRatioF();
  QPixmap icon = QPixmap(appIconPath()).scaled(QSize(kAlertIconSize, kAlertIconSize) * ratio, Qt::KeepAspectRatio,
                                               Qt::SmoothTransformation);
  icon.setDevicePixelRatio(ratio);
  box->setIconPixmap(icon);
  box->setText(texts.title);
  box->setInformativeText(texts.message);
  QPushButton* confirm = box->addButton(texts.confirm, QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(texts.cancel, QMessageBox::RejectRole);
  box->setDefaultButton(confirm);
  // Esc and closing the window both count as the cancel button.
  box->setEscapeButton(cancel);
  // Wide enough for the message to read in two or three lines: 1/2.2 of its width on one line (word
  // breaks add a little), kept between a readable least and a most that any screen holds.
  // QMessageBox sizes its labels itself; a spacer across the grid's last row sets the box's width.
  const QFontMetrics metrics(box->font());
  const int textWidth = std::clamp(metrics.horizontalAdvance(texts.message) * 10 / 22, kAlertLeastTextWidth,
                                   kAlertMostTextWidth);
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    grid->addItem(new QSpacerItem(kAlertIconSize + textWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box;
}

bool runAlert(const AlertTexts& texts) {
  const auto box = makeAlert(texts);
  QPushButton* confirm = qobject_cast<QPushButton*>(box->defaultButton());
  box->exec();
  return box->clickedButton() == confirm;
}

GearMenu::GearMenu(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
  menu_->addAction(qtTrId("open_ui_app"), this, &GearMenu::openUIAppRequested);
  menu_->addAction(productText(QT_TRID_NOOP("%@_menu_uninstall")), this, &GearMenu::showUninstallAlert);
  menu_->addSeparator();
  quit_ = menu_->addAction(qtTrId("alert_quit_confirm"), this, &GearMenu::showQuitAlert);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { setMenuOpen(true); });
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] { setMenuOpen(false); });
}

GearMenu::~GearMenu() = default;

void GearMenu::popup(qreal x, qreal y) { menu_->popup(QPoint(qRound(x), qRound(y))); }

void GearMenu::showQuitAlert() {
  if (!ask(quitAlertTexts())) return;
  terminateUIApp();
  emit quitRequested();
}

void GearMenu::setUIApp(platform::desktop::ApplicationBus* bus, QString uiAppId, QString uiAppPath) {
  bus_ = bus;
  uiAppId_ = std::move(uiAppId);
  uiAppPath_ = std::move(uiAppPath);
}

void GearMenu::terminateUIApp() {
  if (bus_ == nullptr || uiAppId_.isEmpty()) return;
  bus_->quit(uiAppId_, uiAppPath_);
}

void GearMenu::showUninstallAlert() {
  if (!ask(uninstallAlertTexts())) return;
  emit uninstallRequested();
}

bool GearMenu::ask(const AlertTexts& texts) {
  // One alert at a time: Ctrl+Q pressed again under an open alert asks nothing more.
  if (alertOpen_) return false;
  alertOpen_ = true;
  emit busyChanged();
  const bool confirmed = runAlert_(texts);
  alertOpen_ = false;
  emit busyChanged();
  return confirmed;
}

void GearMenu::setMenuOpen(bool open) {
  if (menuOpen_ == open) return;
  menuOpen_ = open;
  emit busyChanged();
}

}  // namespace zidi
