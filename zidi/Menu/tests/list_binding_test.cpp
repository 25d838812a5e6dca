// The list model fed by the real DevicePowerManager: the list it publishes, the records' updates.
#include <mutex>

#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickWindow>

#include "platform/desktop/testing/fake_application_bus.h"
#include "zidi/Menu/BatteryWindow.h"
#include "zidi/Menu/DevicePowerListBinding.h"
#include "zidi/Menu/GearMenu.h"
#include "zidi/Menu/MenuWindow.h"
#include "platform/desktop/testing/qt_wait.h"

namespace zidi {
namespace {

using platform::desktop::testing::SpinUntil;
using vesk::shared::ConnectionType;
using vesk::shared::Device;
using Role = DevicePowerListModel::Role;

// Sets only the three fields these tests depend on; the rest of the Device keeps its defaults.
Device Listed(std::int64_t pid, const char* name, ConnectionType connection) {
  Device device;
  device.productID = pid;
  device.name = name;
  device.connectionType = connection;
  return device;
}

// The device list the manager fetches, set by the test.
class ListedDevices {
 public:
  // Changes what the next fetch returns. The manager sees it only after a reload.
  void set(std::vector<Device> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  DevicePowerManager::Fetch fetch() {
    // The function holds a pointer to this object, which must therefore outlive the manager using
    // it. It returns a copy made under the lock, so a fetch on another thread never sees a
    // half-written list. The stop token is not needed because nothing here waits.
    return [this](std::stop_token) {
      std::lock_guard lock(mutex_);
      return list_;
    };
  }

 private:
  std::mutex mutex_;  // guards list_
  std::vector<Device> list_;
};

QString Text(const DevicePowerListModel& model, int row, int role) {
  return model.data(model.index(row), role).toString();
}

// Runs a real manager over a list the test sets. The model starts unconnected: each test decides
// when a binding, or a whole BatteryWindow with its own model, joins the manager.
class ListBindingTest : public ::testing::Test {
 protected:
  void Reload(std::vector<Device> list) {
    listed.set(std::move(list));
    // The spy is made before the reload starts, so the signal cannot be missed. Turning the event
    // loop until it arrives means the callers see the new list and not the old one.
    QSignalSpy applied(&manager, &DevicePowerManager::devicesChanged);
    manager.reloadDevices();
    ASSERT_TRUE(SpinUntil([&] { return applied.count() > 0; }));
  }

  // Declared before the manager: it is needed to build the manager's fetch function, and is
  // destroyed after it.
  ListedDevices listed;
  DevicePowerManager manager{DevicePowerManager::Options{listed.fetch()}};
  DevicePowerListModel model;
};

TEST_F(ListBindingTest, RowsFollowTheManagersListAndItsRecords) {
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  // A binding made later starts with the list as it stands.
  DevicePowerListBinding binding(&manager, &model);
  // Nothing was reloaded after the binding was made, so this row can come only from the binding's
  // first fill.
  ASSERT_EQ(model.count(), 1);
  EXPECT_EQ(Text(model, 0, Role::NameRole), "VESK Keyboard");
  EXPECT_EQ(Text(model, 0, Role::StatusTextRole), "Checking the battery…");

  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb), Listed(6802, "VESK Mouse", ConnectionType::vorn)});
  ASSERT_EQ(model.count(), 2);
  // The vorn connection type is shown to the user as "RF 2.4GHz".
  EXPECT_EQ(Text(model, 1, Role::BadgeTextRole), "RF 2.4GHz");

  DevicePowerRawData keyboard;
  keyboard.pid = "6787";
  keyboard.power = 57;
  keyboard.isAlive = true;
  manager.updatePowerData(keyboard);
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 0, Role::PowerTextRole) == "57%"; }));
  // 57% of five stages is 2.85, and the expected picture is stage 3.
  EXPECT_EQ(model.data(model.index(0), Role::BatteryImageRole).toUrl(),
            QUrl("qrc:/zidi/assets/Normal/5stage_3.png"));
  // The keyboard's update must not touch its neighbour: a device with no reading yet shows -1%.
  EXPECT_EQ(Text(model, 1, Role::PowerTextRole), "-1%");

  DevicePowerRawData mouse;
  mouse.pid = "6802";
  mouse.power = 20;
  mouse.isLowBattery = true;
  manager.updatePowerData(mouse);
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 1, Role::PowerTextRole) == "20%"; }));
  EXPECT_EQ(Text(model, 1, Role::StatusTextRole), "Battery low. Please charge the device soon.");

  // Unplugged: its row goes; the kept record keeps its state.
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  ASSERT_EQ(model.count(), 1);
  // The keyboard stayed listed throughout, and the reload that dropped the mouse must not reset
  // its reading.
  EXPECT_EQ(Text(model, 0, Role::PowerTextRole), "57%");
}

// A hub frame assigns all five fields of its record: the row changes once, not once per field.
TEST_F(ListBindingTest, OneHubFrameIsOneRowChange) {
  DevicePowerListBinding binding(&manager, &model);
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb), Listed(6802, "VESK Mouse", ConnectionType::vorn)});
  // Made after the reload, so only changes caused by the frames are counted.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  DevicePowerRawData frame;
  frame.pid = "6802";
  frame.power = 42;
  frame.isAlive = true;
  frame.isCharging = true;
  frame.isLowBattery = false;
  frame.isConsumption = true;
  manager.updatePowerData(frame);
  // Read without turning the event loop: the row change has to arrive before updatePowerData
  // returns.
  ASSERT_EQ(changed.count(), 1);
  // The signal's first two arguments are the top and bottom of the changed range. Both are row 1,
  // so the keyboard's row 0 is not redrawn.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
  EXPECT_EQ(Text(model, 1, Role::PowerTextRole), "42%");
  EXPECT_EQ(Text(model, 1, Role::StatusTextRole), "Charging");
  // A frame with only the pid changes nothing, and is still one row change.
  manager.updatePowerData(DevicePowerRawData{"6802"});
  EXPECT_EQ(changed.count(), 2);
}

// The window and its scene graph are made when it is first shown: until then no Qt Quick window
// exists, while the rows follow the records all the same.
TEST_F(ListBindingTest, TheWindowIsMadeOnItsFirstShow) {
  const auto quickWindows = [] {
    int n = 0;
    // The cast gives null for windows that are not Qt Quick ones, so the comparison adds 1 or 0.
    for (QWindow* window : QGuiApplication::allWindows()) n += qobject_cast<QQuickWindow*>(window) != nullptr;
    return n;
  };
  // A baseline, since windows from elsewhere in the process may still exist. Only the difference
  // is tested.
  const int before = quickWindows();
  platform::desktop::testing::FakeApplicationBus bus;
  BatteryWindow battery(&manager, &bus, "com.vesk.fdgearmac.ui", "/com/vesk/fdgearmac/ui");
  battery.setAnchorProvider([] { return QRect(100, 0, 24, 24); });
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  // The model is filled although nothing has been shown: following the list does not depend on the
  // window.
  EXPECT_EQ(battery.model().count(), 1);
  EXPECT_FALSE(battery.windowMade());
  EXPECT_EQ(quickWindows(), before);

  battery.showMenuWindow();
  EXPECT_TRUE(battery.windowMade());
  EXPECT_EQ(quickWindows(), before + 1);
  // Checked before isOpen, because a window whose QML failed to load would make the later checks
  // meaningless.
  ASSERT_FALSE(battery.window().hasErrors());
  EXPECT_TRUE(battery.window().isOpen());
  battery.window().close();
}

TEST_F(ListBindingTest, OneRecordListedTwiceFillsBothRows) {
  DevicePowerListBinding binding(&manager, &model);
  // Two reloads on purpose: the second puts another device between two rows that share a product
  // id, so the update must find rows that are not adjacent.
  Reload({Listed(6802, "Mouse A", ConnectionType::usb), Listed(6802, "Mouse B", ConnectionType::usb)});
  Reload({Listed(6802, "Mouse A", ConnectionType::usb), Listed(6787, "Keyboard", ConnectionType::usb),
          Listed(6802, "Mouse B", ConnectionType::usb)});
  ASSERT_EQ(model.count(), 3);
  DevicePowerRawData mouse;
  mouse.pid = "6802";
  mouse.power = 80;
  manager.updatePowerData(mouse);
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 0, Role::PowerTextRole) == "80%"; }));
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 2, Role::PowerTextRole) == "80%"; }));
  EXPECT_EQ(Text(model, 1, Role::PowerTextRole), "-1%");
  // The divider rule goes by pid: row 0 has the same pid as the last row, so it gets no divider
  // although two rows follow it.
  EXPECT_FALSE(model.data(model.index(0), Role::DividerBelowRole).toBool());
}

TEST_F(ListBindingTest, TheWholeWindowForwardsItsCommandsToTheProgram) {
  platform::desktop::testing::FakeApplicationBus bus;
  BatteryWindow battery(&manager, &bus, "com.vesk.fdgearmac.ui", "/com/vesk/fdgearmac/ui");
  ASSERT_FALSE(battery.window().hasErrors());
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  EXPECT_EQ(battery.model().count(), 1);

  QSignalSpy page(&battery, &BatteryWindow::devicePageRequested);
  QSignalSpy openUI(&battery, &BatteryWindow::openUIAppRequested);
  QSignalSpy uninstall(&battery, &BatteryWindow::uninstallRequested);
  QSignalSpy quit(&battery, &BatteryWindow::quitRequested);
  // Answers yes to both the uninstall and the quit question, so the commands below run through
  // without a dialog.
  battery.gearMenu().setAlertRunner([](const AlertTexts&) { return true; });

  battery.showMenuWindow();
  EXPECT_TRUE(battery.window().isOpen());
  battery.window().openDeviceDetail("6787");
  ASSERT_EQ(page.count(), 1);
  EXPECT_EQ(page[0][0].toString(), "6787");
  // Opening a device's page also closes the menu window, which may take some turns of the event
  // loop.
  ASSERT_TRUE(SpinUntil([&] { return !battery.window().isOpen(); }));

  // Entries 0 and 1 are the open and uninstall commands; 2 is the divider, so Quit is reached
  // through quitAction() instead.
  battery.gearMenu().menu()->actions()[0]->trigger();
  battery.gearMenu().menu()->actions()[1]->trigger();
  battery.gearMenu().quitAction()->trigger();
  EXPECT_EQ(openUI.count(), 1);
  EXPECT_EQ(uninstall.count(), 1);
  EXPECT_EQ(quit.count(), 1);
  // One request in total: opening the UI and uninstalling must not ask the UI host to quit. Name
  // and path are those given to the BatteryWindow constructor.
  ASSERT_EQ(bus.quits.size(), 1u);
  EXPECT_EQ(bus.quits[0].name, "com.vesk.fdgearmac.ui");
  EXPECT_EQ(bus.quits[0].path, "/com/vesk/fdgearmac/ui");
}

}  // namespace
}  // namespace zidi
