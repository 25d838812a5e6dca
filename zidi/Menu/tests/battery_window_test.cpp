/*
 * Drives a real battery window, with a fake device list below it and a fake application bus beside
 * it, and reads the result back from the QML items by their object names. Show feeds the manager a
 * list and then one battery state per device, Open shows the window and waits until its size has
 * settled, and Visible, ChildOf and TextOf pick items out of the scene. Resizing, fading, focus
 * and queued calls need the event loop, so the tests wait for them with SpinUntil. Data goes in
 * before or after the window opens; both orders are tried.
 */
#include <memory>

#include <QAction>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "platform/desktop/testing/fake_application_bus.h"
#include "platform/desktop/testing/qt_wait.h"
#include "zidi/Menu/BatteryWindow.h"
#include "zidi/Menu/DevicePowerListModel.h"
#include "zidi/Menu/GearMenu.h"
#include "zidi/Menu/PopupPlacement.h"
#include "zidi/Menu/tests/listed_devices.h"

namespace zidi {
namespace {

using platform::desktop::testing::SpinUntil;
using vesk::shared::ConnectionType;
using vesk::shared::Device;

// Walks the tree depth first, a parent before its children; the starting item itself is not
// tested. isVisible is false below a hidden parent, so such items drop out, but an item with
// opacity 0 still counts as visible. The badge checks rely on that: they find the faded-out badge
// and read its opacity.
void Collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
  for (QQuickItem* child : item->childItems()) {
    if (child->objectName() == name && child->isVisible()) found.append(child);
    Collect(child, name, found);
  }
}

// Visible items of that object name, in layout order.
QList<QQuickItem*> Visible(QQuickWindow* window, const QString& name) {
  QList<QQuickItem*> found;
  Collect(window->contentItem(), name, found);
  // Child order follows the QML tree, not the screen, so rows are sorted by their height in the
  // scene; items at the same height keep their tree order.
  std::stable_sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
    return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
  });
  return found;
}

QString TextOf(QQuickItem* cell, const QString& name) {
  QList<QQuickItem*> found;
  Collect(cell, name, found);
  return found.isEmpty() ? QStringLiteral("<none>") : found.first()->property("text").toString();
}

// Null when nothing visible has that name. Most callers use the result directly, so a renamed QML
// item ends the test run with a crash rather than a failed check.
QQuickItem* ChildOf(QQuickItem* cell, const QString& name) {
  QList<QQuickItem*> found;
  Collect(cell, name, found);
  return found.isEmpty() ? nullptr : found.first();
}

// The QML root is the content item's first child. Its height may be fractional, so callers round
// it up before comparing it with the window's whole pixels.
double RootHeight(QQuickWindow* window) { return window->contentItem()->childItems().first()->height(); }

// build/screens, or the folder ZIDI_TEST_SCREENS names (the run on Xvfb keeps its own).
QString ScreensDir() {
  const QString named = qEnvironmentVariable("ZIDI_TEST_SCREENS");
  return named.isEmpty() ? QStringLiteral(QYX_SCREENS_DIR) : named;
}

// The ASSERT lines leave only this helper; the calling test goes on after a failed picture. The
// grabbed image is in device pixels: at a ratio of 1.5 the 376 wide window gives 564.
void SaveScreen(QQuickWindow* window, const char* file) {
  QDir().mkpath(ScreensDir());
  const QImage image = window->grabWindow();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), qRound(kMenuWindowWidth * window->devicePixelRatio()));
  ASSERT_TRUE(image.save(ScreensDir() + QStringLiteral("/") + QString::fromLatin1(file)));
}

// One listed device and the battery state the hub reported for it.
struct Row {
  std::int64_t pid;
  const char* name;
  ConnectionType type;
  PowerState state;
};

// The order of the members matters: battery is built from manager and bus, so both come before it,
// and window and gear are references into *battery. They must not be used once the destructor has
// reset battery.
class BatteryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default runner would block in a modal box with nobody to answer it. This one notes the
    // title and answers no, so a quit or uninstall stops at the question unless a test sets its
    // own runner.
    gear.setAlertRunner([this](const AlertTexts& texts) {
      alerts.append(texts.title);
      return false;
    });
  }
  ~BatteryWindowTest() override {
    // The scene graph releases its textures through deferred deletes: run them before the next test.
    battery.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void Open() {
    ASSERT_FALSE(window.hasErrors());
    window.open();
    // On X the window manager (or the server) applies the size and exposes the window later.
    QQuickWindow* w = window.window();
    // Both conditions are needed: an exposed window may still have its old height, and a window of
    // the right height may not be on screen yet, where clicks and grabs would fail.
    ASSERT_TRUE(SpinUntil([&] { return w->isExposed() && w->height() == qCeil(RootHeight(w)); }));
  }

  // The manager lists these devices, then the hub reports each one's battery state.
  void Show(const std::vector<Row>& rows) {
    std::vector<Device> list;
    for (const auto& row : rows) {
      Device device;
      device.productID = row.pid;
      device.name = row.name;
      device.connectionType = row.type;
      list.push_back(device);
    }
    listed.set(std::move(list));
    // The spy is connected before the reload, so the signal counts even if it comes during that
    // call.
    QSignalSpy applied(&manager, &DevicePowerManager::devicesChanged);
    manager.reloadDevices();
    ASSERT_TRUE(SpinUntil([&] { return applied.count() > 0; }));
    // A report finds its record by pid, so it is sent only after the new list has been applied.
    for (const auto& row : rows) Report(row.pid, row.state);
  }

  void Report(std::int64_t pid, const PowerState& s) {
    // The fields go in another order than in the rows' PowerState initialisers: levels come second
    // there and last here, and charging comes before low battery there but after it here. The pid
    // travels as text.
    manager.updatePowerData(
        {std::to_string(pid), s.power, s.isAlive, s.isConsumption, s.isLowBattery, s.isCharging, s.levels});
  }

  testing::ListedDevices listed;
  DevicePowerManager manager{DevicePowerManager::Options{listed.fetch()}};
  platform::desktop::testing::FakeApplicationBus bus;
  std::unique_ptr<BatteryWindow> battery =
      std::make_unique<BatteryWindow>(&manager, &bus, "com.vesk.fdgearmac.ui", "/com/vesk/fdgearmac/ui");
  BatteryWindow& window = *battery;
  GearMenu& gear = battery->gearMenu();
  QStringList alerts;
};

TEST_F(BatteryWindowTest, EmptyListShowsTheTitleADividerAndTheEmptyCell) {
  Open();
  QQuickWindow* w = window.window();
  EXPECT_EQ(w->width(), 376);
  EXPECT_TRUE(w->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(Visible(w, "devicePowerCell").size(), 0);
  // With no rows the only divider is the one that belongs to the title.
  EXPECT_EQ(Visible(w, "divider").size(), 1);
  const auto empty = Visible(w, "emptyCell");
  ASSERT_EQ(empty.size(), 1);
  EXPECT_EQ(w->height(), qCeil(w->contentItem()->childItems().first()->height()));
  SaveScreen(w, "popup-empty.png");
}

TEST_F(BatteryWindowTest, RowsInListOrderWithOneDividerFewerThanRows) {
  const std::vector<Row> rows = {
      {6787, "VESK Keyboard", ConnectionType::usb, {57, 5, true, false, false, false}},
      {6802, "VESK Mouse", ConnectionType::vorn, {20, 5, true, false, true, false}},
  };
  Show(rows);
  Open();
  QQuickWindow* w = window.window();
  const auto cells = Visible(w, "devicePowerCell");
  ASSERT_EQ(cells.size(), 2);
  EXPECT_EQ(Visible(w, "emptyCell").size(), 0);
  // One divider under the title and one between the two rows; the last row has none below it.
  EXPECT_EQ(Visible(w, "divider").size(), 1 + 1);
  EXPECT_EQ(TextOf(cells[0], "name"), "VESK Keyboard");
  EXPECT_EQ(TextOf(cells[0], "powerText"), "57%");
  EXPECT_EQ(cells[0]->property("badgeText").toString(), "Wired");
  // With 5 levels a stage spans 20 %: (57 − 1) ÷ 20 is 2.8, cut to 2, plus 1 gives stage 3.
  EXPECT_EQ(cells[0]->property("batteryImage").toUrl(), QUrl("qrc:/zidi/assets/Normal/5stage_3.png"));
  EXPECT_EQ(TextOf(cells[0], "status"), "");
  EXPECT_EQ(TextOf(cells[1], "name"), "VESK Mouse");
  EXPECT_EQ(TextOf(cells[1], "powerText"), "20%");
  // 20 % is the highest value that still turns red with 5 levels, so this row tests the edge
  // itself.
  EXPECT_NE(ChildOf(cells[1], "powerText")->property("color").value<QColor>(), QColor(Qt::white));
  EXPECT_EQ(ChildOf(cells[0], "powerText")->property("color").value<QColor>(), QColor(Qt::white));
  EXPECT_EQ(TextOf(cells[1], "status"), "Battery low. Please charge the device soon.");
  EXPECT_EQ(ChildOf(cells[1], "badge")->opacity(), 1.0);
  EXPECT_EQ(w->width(), 376);
  SaveScreen(w, "popup-rows.png");

  // A third row makes the window taller; unplugging takes a row and its divider away.
  const int twoRows = w->height();
  auto three = rows;
  three.push_back({6900, "VESK Headset", ConnectionType::bluetooth, {}});
  Show(three);
  // The window follows the content's height only after the event loop has run, so the dividers are
  // counted once the growth shows.
  ASSERT_TRUE(SpinUntil([&] { return w->height() > twoRows; }));
  EXPECT_EQ(Visible(w, "divider").size(), 1 + 2);
  Show({rows[0]});
  ASSERT_TRUE(SpinUntil([&] { return w->height() < twoRows; }));
  EXPECT_EQ(Visible(w, "devicePowerCell").size(), 1);
  // The remaining row was first and is now last, so it must also lose the divider it had below it.
  EXPECT_EQ(Visible(w, "divider").size(), 1);
}

TEST_F(BatteryWindowTest, CheckingChargingAndUnreachableStates) {
  // One row per special state: −1 is a power not yet known, 100 while charging selects the full
  // picture, and the last device has a known power but cannot be reached.
  Show({
      {6900, "Checking Mouse", ConnectionType::bluetooth, {-1, 5, true, false, false, false}},
      {6901, "Charging Keyboard", ConnectionType::wireless, {100, 5, true, true, false, false}},
      {6902, "Sleeping Mouse", ConnectionType::usb, {80, 5, false, false, false, false}},
  });
  Open();
  QQuickWindow* w = window.window();
  const auto cells = Visible(w, "devicePowerCell");
  ASSERT_EQ(cells.size(), 3);
  EXPECT_EQ(TextOf(cells[0], "status"), "Checking the battery…");
  // The badge is transparent rather than hidden, so it keeps its place in the row and ChildOf
  // still finds it.
  EXPECT_EQ(ChildOf(cells[0], "badge")->opacity(), 0.0);
  EXPECT_EQ(ChildOf(cells[0], "batteryLine")->opacity(), 0.0);
  EXPECT_NE(ChildOf(cells[0], "detailLink"), nullptr);
  EXPECT_EQ(TextOf(cells[1], "status"), "Charging");
  EXPECT_EQ(cells[1]->property("batteryImage").toUrl(), QUrl("qrc:/zidi/assets/chargedFully.png"));
  EXPECT_EQ(ChildOf(cells[1], "batteryLine")->opacity(), 1.0);
  // Not alive comes first in the status order, so a known 80 % does not matter, and the badge goes
  // as well.
  EXPECT_EQ(TextOf(cells[2], "status"), "Make sure the device is switched on.");
  EXPECT_EQ(ChildOf(cells[2], "badge")->opacity(), 0.0);
  SaveScreen(w, "popup-states.png");

  // A first power report fades the badge and the battery line in.
  Report(6900, {64, 5, true, false, false, false});
  // The cells were collected before this report. They stay valid because a record's update changes
  // its row in place instead of making a new delegate; the wait covers the fade up to full
  // opacity.
  ASSERT_TRUE(SpinUntil([&] { return ChildOf(cells[0], "badge")->opacity() == 1.0; }));
  EXPECT_EQ(TextOf(cells[0], "status"), "");
}

// No waiting here: isOpen must answer for the new state as soon as showMenuWindow returns.
TEST_F(BatteryWindowTest, ShowMenuWindowToggles) {
  EXPECT_FALSE(window.isOpen());
  window.showMenuWindow();
  EXPECT_TRUE(window.isOpen());
  window.showMenuWindow();
  EXPECT_FALSE(window.isOpen());
  window.showMenuWindow();
  EXPECT_TRUE(window.isOpen());
}

TEST_F(BatteryWindowTest, DetailLinkOpensTheDevicePageThenClosesTheWindow) {
  Show({{6787, "VESK Keyboard", ConnectionType::usb, {57, 5, true, false, false, false}}});
  Open();
  QSignalSpy page(&window, &BatteryWindow::devicePageRequested);
  QQuickItem* link = ChildOf(Visible(window.window(), "devicePowerCell").first(), "detailLink");
  ASSERT_NE(link, nullptr);
  // mouseClick takes window coordinates, which are the scene's coordinates, so the link's middle
  // is mapped out of its own item first.
  const QPoint centre = link->mapToScene(QPointF(link->width() / 2, link->height() / 2)).toPoint();
  QTest::mouseClick(window.window(), Qt::LeftButton, {}, centre);
  ASSERT_TRUE(SpinUntil([&] { return page.count() == 1 && !window.isOpen(); }));
  EXPECT_EQ(page[0][0].toString(), "6787");

  // The window toggles after the page was asked for, queued, not in the same call.
  Open();
  window.openDeviceDetail(QStringLiteral("6802"));
  ASSERT_EQ(page.count(), 2);
  EXPECT_EQ(page[1][0].toString(), "6802");
  // Still open here because the event loop has not run since the call; the queued toggle closes
  // the window during the wait below.
  EXPECT_TRUE(window.isOpen());
  ASSERT_TRUE(SpinUntil([&] { return !window.isOpen(); }));
}

TEST_F(BatteryWindowTest, HoverShowsTheGearsHoverPictureAndColoursTheLink) {
  Show({{6787, "VESK Keyboard", ConnectionType::usb, {57, 5, true, false, false, false}}});
  Open();
  QQuickWindow* w = window.window();
  const auto gears = Visible(w, "gearButton");
  ASSERT_EQ(gears.size(), 1);
  // The picture and the link's text are reached by position, not by name: the gear's first child,
  // and the first child of the link's first child. An item put before them in the QML breaks this
  // test.
  QQuickItem* gearPicture = gears.first()->childItems().first();
  QQuickItem* link = ChildOf(Visible(w, "devicePowerCell").first(), "detailLink");
  QQuickItem* linkText = link->childItems().first()->childItems().first();
  const auto centre = [](QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  };
  EXPECT_EQ(gearPicture->property("source").toUrl(), QUrl("qrc:/zidi/assets/icSetting_normal.png"));
  EXPECT_EQ(linkText->property("color").value<QColor>(), QColor(Qt::white));

  QTest::mouseMove(w, centre(gears.first()));
  ASSERT_TRUE(SpinUntil([&] {
    return gearPicture->property("source").toUrl() == QUrl("qrc:/zidi/assets/icSetting_hover.png");
  }));
  // One move tests two things: the link takes its hover colour and the gear, no longer under the
  // pointer, goes back to its normal picture.
  QTest::mouseMove(w, centre(link));
  ASSERT_TRUE(SpinUntil([&] { return linkText->property("color").value<QColor>() != QColor(Qt::white); }));
  EXPECT_EQ(gearPicture->property("source").toUrl(), QUrl("qrc:/zidi/assets/icSetting_normal.png"));
}

TEST_F(BatteryWindowTest, TheGearButtonOpensTheMenuAndTheWindowStaysMeanwhile) {
  Open();
  QQuickWindow* w = window.window();
  w->requestActivate();
  // The window must hold the focus first; otherwise the menu takes nothing from it, and staying
  // open would prove nothing.
  ASSERT_TRUE(SpinUntil([&] { return w->isActive(); }));
  QQuickItem* gearButton = Visible(w, "gearButton").first();
  const QPoint centre = gearButton->mapToScene(QPointF(16, 16)).toPoint();
  QTest::mouseClick(w, Qt::LeftButton, {}, centre);
  ASSERT_TRUE(SpinUntil([&] { return gear.menu()->isVisible(); }));
  EXPECT_TRUE(gear.busy());
  // The menu opens below the button.
  EXPECT_GE(gear.menu()->geometry().top(), w->mapToGlobal(centre).y());
  EXPECT_TRUE(window.isOpen());
  QTest::keyClick(gear.menu(), Qt::Key_Escape);
  ASSERT_TRUE(SpinUntil([&] { return !gear.menu()->isVisible(); }));
  // busy falls when the menu hides, yet the window must not close at that moment, before the focus
  // has come back to it.
  EXPECT_FALSE(gear.busy());
  EXPECT_TRUE(window.isOpen());
  ASSERT_TRUE(SpinUntil([&] { return w->isActive(); }));
}

TEST_F(BatteryWindowTest, CtrlQAsksToQuit) {
  Open();
  window.window()->requestActivate();
  ASSERT_TRUE(SpinUntil([&] { return window.window()->isActive(); }));
  // The key goes to the window, not to the menu, so this tests the window's own event filter; the
  // menu's shortcut plays no part while the menu is closed.
  QTest::keyClick(window.window(), Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(SpinUntil([&] { return alerts.size() == 1; }));
  EXPECT_EQ(alerts.first(), "Quit Ferrodock Zidi?");
}

TEST_F(BatteryWindowTest, LosingTheFocusClosesUnlessTheMenuOrAnAlertIsOpen) {
  QWindow other;
  other.resize(50, 50);
  other.show();
  Open();
  window.window()->requestActivate();
  ASSERT_TRUE(SpinUntil([&] { return window.window()->isActive(); }));

  // An alert is open (it holds the focus meanwhile): the window stays.
  gear.setAlertRunner([&](const AlertTexts&) {
    other.requestActivate();
    SpinUntil([&] { return other.isActive(); });
    EXPECT_TRUE(window.isOpen());
    return false;
  });
  gear.showQuitAlert();
  EXPECT_TRUE(window.isOpen());
  // Afterwards the window has the focus again; losing it closes the window.
  ASSERT_TRUE(SpinUntil([&] { return window.window()->isActive(); }));
  // The same loss of focus as before, but with no alert open, so now it must close the window.
  other.requestActivate();
  ASSERT_TRUE(SpinUntil([&] { return !window.isOpen(); }));
}

TEST_F(BatteryWindowTest, OpensAtTheTrayIconInsideTheScreen) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect available = screen->availableGeometry();
  // The icon reaches 13 pixels past the right edge. Centred under it, a 376 wide window would end
  // 188 pixels outside, so its position has to be pulled back to the edge.
  const QRect icon(available.right() - 10, available.top(), 24, 24);
  window.setAnchorProvider([icon] { return icon; });
  Open();
  const QPoint expected = popupPosition(icon, window.window()->size(), available);
  // The expected point comes from popupPosition itself, so this shows only that the window uses
  // it; the two checks below test the result on their own.
  EXPECT_EQ(window.window()->position(), expected);
  EXPECT_EQ(window.window()->geometry().right(), available.right());
  EXPECT_GT(window.window()->y(), icon.bottom());
}

// The window and its scene graph are made when it is first shown: until then no Qt Quick window
// exists, while the rows follow the records all the same.
TEST_F(BatteryWindowTest, TheWindowIsMadeOnItsFirstShow) {
  // Counts Qt Quick windows only, and the test compares with a count taken at its start, so
  // windows that exist for other reasons do not disturb it.
  const auto quickWindows = [] {
    int n = 0;
    for (QWindow* w : QGuiApplication::allWindows()) n += qobject_cast<QQuickWindow*>(w) != nullptr;
    return n;
  };
  const int before = quickWindows();
  window.setAnchorProvider([] { return QRect(100, 0, 24, 24); });
  Show({{6787, "VESK Keyboard", ConnectionType::usb, {}}});
  EXPECT_EQ(window.model().count(), 1);
  EXPECT_FALSE(window.windowMade());
  EXPECT_EQ(quickWindows(), before);

  window.showMenuWindow();
  EXPECT_TRUE(window.windowMade());
  EXPECT_EQ(quickWindows(), before + 1);
  ASSERT_FALSE(window.hasErrors());
  EXPECT_TRUE(window.isOpen());
  window.close();
}

TEST_F(BatteryWindowTest, TheWholeWindowForwardsItsCommandsToTheProgram) {
  ASSERT_FALSE(window.hasErrors());
  Show({{6787, "VESK Keyboard", ConnectionType::usb, {}}});
  EXPECT_EQ(window.model().count(), 1);

  QSignalSpy page(&window, &BatteryWindow::devicePageRequested);
  QSignalSpy openUI(&window, &BatteryWindow::openUIAppRequested);
  QSignalSpy uninstall(&window, &BatteryWindow::uninstallRequested);
  QSignalSpy quit(&window, &BatteryWindow::quitRequested);
  // Here the alerts are confirmed, so uninstall and quit run through to their signals.
  gear.setAlertRunner([](const AlertTexts&) { return true; });

  window.showMenuWindow();
  EXPECT_TRUE(window.isOpen());
  window.openDeviceDetail("6787");
  // The page request arrives within the call, while the closing is queued and needs the wait.
  ASSERT_EQ(page.count(), 1);
  EXPECT_EQ(page[0][0].toString(), "6787");
  ASSERT_TRUE(SpinUntil([&] { return !window.isOpen(); }));

  // Actions 0 and 1 are open and uninstall, in the order the menu adds them; a separator follows,
  // so quit is taken through quitAction instead of a number.
  gear.menu()->actions()[0]->trigger();
  gear.menu()->actions()[1]->trigger();
  gear.quitAction()->trigger();
  EXPECT_EQ(openUI.count(), 1);
  EXPECT_EQ(uninstall.count(), 1);
  EXPECT_EQ(quit.count(), 1);
  // Exactly one request: a confirmed quit asks the UI host to quit before it emits quitRequested,
  // while uninstall only emits its signal. The name and path are those given to the window in the
  // fixture.
  ASSERT_EQ(bus.quits.size(), 1u);
  EXPECT_EQ(bus.quits[0].name, "com.vesk.fdgearmac.ui");
  EXPECT_EQ(bus.quits[0].path, "/com/vesk/fdgearmac/ui");
}

}  // namespace
}  // namespace zidi
