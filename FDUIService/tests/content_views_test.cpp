// The content pages in QML, offscreen at scale 1: the drawer at 839 and the row side bar at 840,
// the bubble of a narrow device entry and its closing, the wide bar, the home page's device block
// and minimum width; screenshots (build/screens/content_*.png) of each.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "FDUIService/ViewModel/ContentModel.h"
#include "platform/desktop/testing/texts.h"
#include "platform/desktop/testing/qt_wait.h"

namespace fdui {

namespace {

using platform::desktop::testing::SpinUntil;

using platform::desktop::testing::SpinFor;

// The pages draw their English texts.
const auto* const kEnglish =
    ::testing::AddGlobalTestEnvironment(new platform::desktop::testing::EnglishTexts(QStringLiteral("fduiservice")));

using vesk::shared::ConnectionType;
using vesk::shared::Device;

// The device is on USB unless the caller changes connectionType afterwards, as the connection mark
// test does. The strings come by value, so they are moved in rather than copied.
Device MakeDevice(std::int64_t pid, std::string sn, std::string name, vesk::shared::DeviceType type) {
  Device d;
  d.type = type;
  d.name = std::move(name);
  d.productID = pid;
  d.serialNumber = std::move(sn);
  d.connectionType = ConnectionType::usb;
  return d;
}

// Each test loads the content pages into its own engine and window, then drives them from two
// sides: through the model, and with mouse events on the window. The members are destroyed in
// reverse order, so the scene goes before the window and the engine goes last.
class ContentViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(1280, 680);
    window_.setColor(Qt::black);
    QQmlComponent component(&engine_);
    // The wrapper gives the pages a property holding the ContentModel that QML itself sees. SetUp
    // reads that property back, so the tests change the very object the pages are bound to.
    component.setData("import QtQuick\nimport Ferrodock.UIService\nContentPages { property var model: ContentModel }\n",
                      QUrl(QStringLiteral("qrc:/scene/Scene.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(root_) << component.errorString().toStdString();
    root_->setParentItem(window_.contentItem());
    // The page does not follow the window by itself, so without this a resize would leave it 1280
    // wide. Width is enough, since the tests keep the height at 680. With root_ as context, the
    // connection ends when the scene is destroyed.
    QObject::connect(&window_, &QQuickWindow::widthChanged, root_.get(), [this] { root_->setWidth(window_.width()); });
    root_->setSize(QSizeF(window_.width(), window_.height()));
    window_.show();
    ASSERT_TRUE(SpinUntil([&] { return window_.isExposed(); }));
    model_ = qobject_cast<ContentModel*>(root_->property("model").value<QObject*>());
    ASSERT_TRUE(model_);
    model_->setDevices({});
  }
  // The scene goes first, so the resets below do not run through its bindings. GoogleTest calls
  // TearDown even after a fatal failure in SetUp, and model_ is still null if that came before the
  // lookup.
  void TearDown() override {
    root_.reset();
    if (model_) {
      model_->showHome();
      model_->updateDrawerState(1280);
    }
  }

  QQuickItem* Find(const char* name) const { return root_->findChild<QQuickItem*>(name); }
  // Searching below the row bar alone keeps an item of the same name elsewhere in the scene from
  // being picked up.
  QQuickItem* InRow(const char* name) const { return Find("rowSideBar")->findChild<QQuickItem*>(name); }
  void Settle() { SpinFor(std::chrono::milliseconds(250)); }
  // It settles first, so a caller need not do so before a screenshot. The ASSERT returns from this
  // helper alone: the test goes on after a failed grab, though it counts as failed.
  void Save(const std::string& name) {
    Settle();
    QDir().mkpath(FDUI_SCREENS_DIR);
    const QImage image = window_.grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString(std::string(FDUI_SCREENS_DIR) + "/content_" + name + ".png")));
  }
  // The order matters to the bubble test: the keyboard is the first entry and the mouse the
  // second, 48 pixels further down.
  void TwoDevices() {
    model_->setDevices({MakeDevice(6787, "KB0000000001", "Keyboard K1", vesk::shared::DeviceType::keyboard),
                        MakeDevice(6802, "MS0000000001", "Mouse M1", vesk::shared::DeviceType::mouse)});
  }

  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  ContentModel* model_ = nullptr;
};

TEST_F(ContentViewsTest, DrawerBelow840KeepsTheRowWidth) {
  // Starting from 1280, this order crosses the limit at each step, so both the change to the
  // drawer and the change back are seen twice.
  for (const int width : {839, 840, 639, 1280}) {
    window_.resize(width, 680);
    ASSERT_TRUE(SpinUntil([&] { return model_->showSidebarAsDrawer() == (width < 840); })) << width;
    Settle();
    QQuickItem* row = Find("rowSideBar");
    QQuickItem* drawer = Find("drawerSideBar");
    const bool narrow = width < 840;
    // The hidden row bar turns transparent and disabled but keeps its 48 pixels, so the content
    // area stays at x 48 on both sides of the limit.
    EXPECT_EQ(row->width(), 48) << width;
    EXPECT_EQ(row->opacity(), narrow ? 0 : 1) << width;
    EXPECT_EQ(row->isEnabled(), !narrow) << width;
    EXPECT_EQ(drawer->isVisible(), narrow) << width;
    EXPECT_EQ(Find("contentArea")->x(), 48) << width;
    if (width == 839) Save("drawer_839");
    if (width == 639) {
      // At 639 the area right of the bar is 639 - 48 = 591 wide, one pixel short of the minimum of
      // 592, so the page has to stick out rather than shrink.
      EXPECT_EQ(Find("homeView")->width(), 592) << "the home page keeps its minimum width";
    }
  }
}

TEST_F(ContentViewsTest, HomePageListsTheDevices) {
  Settle();
  EXPECT_FALSE(Find("homeDevices")->isVisible());
  Save("home_0_devices");
  model_->setDevices({MakeDevice(6787, "KB0000000001", "Keyboard K1", vesk::shared::DeviceType::keyboard)});
  Settle();
  EXPECT_TRUE(Find("homeDevices")->isVisible());
  Save("home_1_device");
  TwoDevices();
  Save("home_2_devices");
}

TEST_F(ContentViewsTest, NameBubbleOnANarrowDeviceEntry) {
  TwoDevices();
  Settle();
  QQuickItem* bubble = InRow("nameBubble");
  ASSERT_TRUE(bubble);
  // The bar starts 12 down and its entries are 48 high. The menu and home entries come first, and
  // 24 more reaches the middle of the first device: 12 + 96 + 24 = 132.
  const int firstDeviceY = 12 + 48 * 2 + 24;
  QTest::mouseMove(&window_, QPoint(24, firstDeviceY));
  ASSERT_TRUE(SpinUntil([&] { return bubble->isVisible(); })) << "no bubble on the device entry";
  EXPECT_EQ(bubble->width(), 300);
  EXPECT_EQ(bubble->height(), 48);
  // The bubble starts at the bar's right edge, 2 pixels above the top of the entry: 132 - 24 - 2 =
  // 106.
  EXPECT_EQ(bubble->mapToScene(QPointF(0, 0)), QPointF(48, firstDeviceY - 24 - 2));
  Save("narrow_bar_bubble");

  QTest::mouseMove(&window_, QPoint(24, 12 + 24 + 48));  // the home entry: no bubble
  EXPECT_TRUE(SpinUntil([&] { return !bubble->isVisible(); }));
  QTest::mouseMove(&window_, QPoint(24, firstDeviceY));
  ASSERT_TRUE(SpinUntil([&] { return bubble->isVisible(); }));
  // The pointer stays where it is, so no mouse event reports that it left. The bubble has to close
  // because its entry is gone.
  model_->setDevices({});  // the entry goes
  EXPECT_TRUE(SpinUntil([&] { return !bubble->isVisible(); })) << "the bubble outlived its entry";

  TwoDevices();
  Settle();
  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(24, 12 + 24));  // menu: wide
  ASSERT_TRUE(SpinUntil([&] { return Find("rowSideBar")->width() == 280; }));
  // At x 100 the pointer is beyond the narrow bar's 48 pixels, so it hits an entry only while the
  // bar is wide. At y 132 + 48 = 180 that entry is the second device.
  QTest::mouseMove(&window_, QPoint(100, firstDeviceY + 48));
  Settle();
  EXPECT_FALSE(bubble->isVisible()) << "a wide bar shows no bubble";
  Save("wide_bar");

  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(100, firstDeviceY + 48));  // the mouse
  EXPECT_TRUE(SpinUntil([&] { return Find("rowSideBar")->width() == 48; })) << "choosing narrows the bar";
  EXPECT_EQ(model_->selectedPage(), Page::Device);
  EXPECT_EQ(model_->selectedDevice()->serialNumber, "MS0000000001");
  EXPECT_FALSE(Find("homeView")->isVisible());
}

// Every connection mark in the side bar, widened so each entry's name stands beside its icon
// (screenshot content_connection_marks.png).
TEST_F(ContentViewsTest, SideBarShowsEveryConnectionMark) {
  using vesk::shared::DeviceType;
  std::vector<Device> devices;
  const struct {
    DeviceType type;
    ConnectionType connection;
    const char* name;
  } entries[] = {
      {DeviceType::keyboard, ConnectionType::usb, "Keyboard, cable"},
      {DeviceType::keyboard, ConnectionType::bluetooth, "Keyboard, Bluetooth"},
      {DeviceType::keyboard, ConnectionType::vorn, "Keyboard, receiver"},
      {DeviceType::mouse, ConnectionType::usb, "Mouse, cable"},
      {DeviceType::mouse, ConnectionType::bluetooth, "Mouse, Bluetooth"},
      {DeviceType::mouse, ConnectionType::wireless, "Mouse, 2.4 GHz"},
  };
  // The six devices share one product ID, so the running number gives each a serial of its own,
  // SN1 to SN6.
  int serial = 0;
  for (const auto& entry : entries) {
    Device device = MakeDevice(6787, "SN" + std::to_string(++serial), entry.name, entry.type);
    device.connectionType = entry.connection;
    devices.push_back(device);
  }
  model_->setDevices(devices);
  Settle();
  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(24, 12 + 24));  // menu: wide
  ASSERT_TRUE(SpinUntil([&] { return Find("rowSideBar")->width() == 280; }));
  // The pointer leaves the bar, so no hover effect shows in the screenshot.
  QTest::mouseMove(&window_, QPoint(600, 400));
  Save("connection_marks");
  // No entry was chosen here, which would have narrowed the bar, so the menu has to do it.
  QTest::mouseClick(&window_, Qt::LeftButton, {}, QPoint(24, 12 + 24));  // narrow again
  ASSERT_TRUE(SpinUntil([&] { return Find("rowSideBar")->width() == 48; }));
}

}  // namespace
}  // namespace fdui
