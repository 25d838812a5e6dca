// The battery window's list model over the real DevicePowerManager: what a row shows, the list it
// publishes, the records' updates.
#include <memory>

#include <QColor>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include "platform/desktop/testing/qt_wait.h"
#include "zidi/Menu/DevicePowerListModel.h"
#include "zidi/Menu/tests/listed_devices.h"

namespace zidi {
namespace {

using platform::desktop::testing::SpinUntil;
using vesk::shared::ConnectionType;
using vesk::shared::Device;

// USB is the default for tests where the connection plays no part.
Device Listed(std::int64_t pid, const char* name, ConnectionType connection = ConnectionType::usb) {
  Device device;
  device.productID = pid;
  device.name = name;
  device.connectionType = connection;
  return device;
}

// A record named "Device <pid>" whose last update carried every field of `state`.
std::unique_ptr<DevicePower> Record(const char* pid, PowerState state, ConnectionType type = ConnectionType::usb) {
  // Built directly, without a manager or a model, so the presentation rules can be tested on a
  // single record.
  auto record = std::make_unique<DevicePower>(QString::fromLatin1(pid), QStringLiteral("Device ") + QString::fromLatin1(pid),
                                              type);
  // Filled by position in the raw data's order: power, alive, consumption, low battery, charging,
  // levels. The PowerState values in the table below use another order, so copying them across by
  // position would swap flags.
  record->updatePower(
      {pid, state.power, state.isAlive, state.isConsumption, state.isLowBattery, state.isCharging, state.levels});
  return record;
}

// Looks the role up by the name the delegate uses, so a renamed role fails here as it would in
// QML.
QVariant Value(const DevicePowerListModel& model, int row, const char* role) {
  return model.data(model.index(row), DevicePowerListModel::role(role));
}

QString Text(const DevicePowerListModel& model, int row, const char* role) { return Value(model, row, role).toString(); }

// The model's order as a list, which lets a test compare all rows, duplicates included, in one
// step.
std::vector<QString> Pids(const DevicePowerListModel& model) {
  std::vector<QString> pids;
  for (int i = 0; i < model.rowCount(); ++i) pids.push_back(Text(model, i, "pid"));
  return pids;
}

// A real manager with the model connected to it from construction, so a test only sets a list or
// sends an update and then reads rows.
class DevicePowerListModelTest : public ::testing::Test {
 protected:
  void Reload(std::vector<Device> list) {
    listed.set(std::move(list));
    // Must exist before reloadDevices is called. The wait then lasts until the manager reports the
    // new list, so the rows can be checked right after Reload returns.
    QSignalSpy applied(&manager, &DevicePowerManager::devicesChanged);
    manager.reloadDevices();
    ASSERT_TRUE(SpinUntil([&] { return applied.count() > 0; }));
  }
  // For tests about row order and identity, where the pid is all that matters.
  void ReloadPids(const std::vector<std::int64_t>& pids) {
    std::vector<Device> list;
    for (const auto pid : pids) list.push_back(Listed(pid, "Device"));
    Reload(std::move(list));
  }

  // The order of these members matters. The manager takes its fetch function from listed and the
  // model takes a pointer to the manager, so each is built after what it uses and destroyed before
  // it.
  testing::ListedDevices listed;
  DevicePowerManager manager{DevicePowerManager::Options{listed.fetch()}};
  DevicePowerListModel model{&manager};
};

TEST(DevicePowerListModelRows, RowsShowWhatThePresentationRulesSay) {
  const struct {
    const char* pid;
    // In order: power, levels, alive, charging, low battery, consumption. For example {26, 4,
    // true, false, false, true} is 26% on a four-stage scale in high consumption.
    PowerState state;
    ConnectionType type;
    const char* badge;
    const char* connectionImage;
    // The folder follows the consumption flag and the file name gives the scale and the stage. The
    // expected stages match power * levels / 100 rounded up: 57 of 5 is 2.85, so 3; 20 of 5 is 1;
    // 26 of 4 is 1.04, so 2. A power of -1 has the empty picture, and the charging row at 100% has
    // the full one.
    const char* batteryImage;
    const char* powerText;
    // True for the low battery and for the unknown power of -1; the other rows keep white text.
    bool red;
    // An empty text means there is nothing to report: the device is alive, its power is known and
    // no flag is set.
    const char* status;
    // False in two rows: the one with unknown power and the one whose device is not alive.
    bool showDetail;
  } rows[] = {
      {"6787", {57, 5, true, false, false, false}, ConnectionType::usb, "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Normal/5stage_3.png", "57%", false, "", true},
      {"6802", {20, 5, true, false, true, false}, ConnectionType::vorn, "RF 2.4GHz", "qrc:/zidi/assets/wireless.png",
       "qrc:/zidi/assets/Normal/5stage_1.png", "20%", true, "Battery low. Please charge the device soon.", true},
      {"6900", {-1, 5, true, false, false, false}, ConnectionType::bluetooth, "Bluetooth",
       "qrc:/zidi/assets/bluetooth.png", "qrc:/zidi/assets/Normal/empty.png", "-1%", true, "Checking the battery…",
       false},
      {"6901", {100, 5, true, true, false, false}, ConnectionType::wireless, "RF 2.4GHz",
       "qrc:/zidi/assets/wireless.png", "qrc:/zidi/assets/chargedFully.png", "100%", false, "Charging", true},
      {"6902", {80, 5, false, false, false, false}, ConnectionType::usb, "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Normal/5stage_4.png", "80%", false, "Make sure the device is switched on.", false},
      {"6903", {26, 4, true, false, false, true}, ConnectionType::usb, "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Consumption/4stage_2.png", "26%", false, "High-performance mode drains the battery faster.",
       true},
      // Stages that no picture has show nothing.
      {"6904", {50, 3, true, false, false, false}, ConnectionType::usb, "Wired", "qrc:/zidi/assets/usb.png", "", "50%",
       false, "", true},
      {"6905", {50, 0, true, false, false, false}, ConnectionType::usb, "Wired", "qrc:/zidi/assets/usb.png", "", "50%",
       false, "", true},
  };
  for (const auto& r : rows) {
    const auto record = Record(r.pid, r.state, r.type);
    const std::string pid = r.pid;
    EXPECT_EQ(rowValue(*record, "name", {}).toString(), QStringLiteral("Device ") + QString::fromLatin1(r.pid));
    EXPECT_EQ(rowValue(*record, "badgeText", {}).toString(), QString::fromUtf8(r.badge)) << pid;
    // Compared as URLs, the type the image roles deliver. An empty string in the table stands for
    // an empty URL, meaning no picture.
    EXPECT_EQ(rowValue(*record, "connectionImage", {}).toUrl(), QUrl(QString::fromUtf8(r.connectionImage))) << pid;
    EXPECT_EQ(rowValue(*record, "batteryImage", {}).toUrl(), QUrl(QString::fromUtf8(r.batteryImage))) << pid;
    EXPECT_EQ(rowValue(*record, "powerText", {}).toString(), QString::fromUtf8(r.powerText));
    // Tests only that the colour differs from white, so the exact shade can change without
    // touching this test.
    EXPECT_EQ(rowValue(*record, "powerTextColor", {}).value<QColor>() != QColor(Qt::white), r.red) << pid;
    EXPECT_EQ(rowValue(*record, "statusText", {}).toString(), QString::fromUtf8(r.status)) << pid;
    EXPECT_EQ(rowValue(*record, "showDetail", {}).toBool(), r.showDetail) << pid;
  }
}

TEST_F(DevicePowerListModelTest, NoDividerBelowARowWithTheLastRowsPid) {
  const struct {
    std::vector<std::int64_t> pids;
    // One flag per pid. The last row is false in every case, since it always shares its own pid.
    std::vector<bool> dividers;
  } rows[] = {
      {{6787}, {false}},
      {{6787, 6802}, {true, false}},
      {{6787, 6802, 6900}, {true, true, false}},
      // Two listed devices with one product id: neither has a divider below.
      {{6802, 6787, 6802}, {false, true, false}},
  };
  for (const auto& r : rows) {
    // The same model goes through all the lists, so the dividers must also be right after rows
    // were added to an earlier list: 6787 has none when alone and gains one when 6802 comes below
    // it.
    ReloadPids(r.pids);
    // Fatal on purpose: the loop below indexes the expected flags by the model's row number.
    ASSERT_EQ(model.rowCount(), static_cast<int>(r.dividers.size()));
    for (int i = 0; i < model.rowCount(); ++i) {
      EXPECT_EQ(Value(model, i, "dividerBelow").toBool(), r.dividers[static_cast<std::size_t>(i)])
          << r.pids.size() << " rows, row " << i;
    }
  }
}

TEST_F(DevicePowerListModelTest, ARefreshMovesOnlyTheRowsThatCameOrWent) {
  ReloadPids({1, 2, 3});
  // A persistent index follows its row through inserts and removals, but a model reset would make
  // it invalid. It points at pid 3.
  const QPersistentModelIndex third(model.index(2));
  // The spies start after the first fill, so its inserts are not counted.
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy count(&model, &DevicePowerListModel::countChanged);

  // Pid 2 goes and pid 4 comes: removing row 1 leaves 1, 3, and 4 is then inserted as row 2.
  ReloadPids({1, 3, 4});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"1", "3", "4"}));
  ASSERT_EQ(removed.count(), 1);
  // Argument 1 of rowsRemoved and rowsInserted is the first affected row; argument 0 is the parent
  // index.
  EXPECT_EQ(removed[0][1].toInt(), 1);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 2);
  EXPECT_EQ(reset.count(), 0);
  // One row went and one came, so the count is 3 before and after, and no change is signalled even
  // though rows moved.
  EXPECT_EQ(count.count(), 0);
  ASSERT_TRUE(third.isValid());
  // Pid 3 moved up from row 2 to row 1 when pid 2 was removed, and the index moved with it.
  EXPECT_EQ(third.row(), 1);

  // The kept pids change places here: 1 stood before 4 and now comes after it.
  ReloadPids({4, 1});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"4", "1"}));
  ReloadPids({});
  EXPECT_EQ(model.rowCount(), 0);
  // Two changes since the spy was made: from 3 rows to 2, then from 2 to none.
  EXPECT_EQ(count.count(), 2);
  // Starting from an empty list, equal pids must give two rows and not be merged into one.
  ReloadPids({7, 7});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"7", "7"}));
}

TEST_F(DevicePowerListModelTest, AStateChangeRedrawsItsRowOnly) {
  ReloadPids({6787, 6802});
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // Only the pid and the power are set; the other fields carry no new value.
  DevicePowerRawData frame{"6802"};
  frame.power = 57;
  manager.updatePowerData(frame);
  // No event loop turns between the update and this check, so the model has to signal during the
  // call.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
  EXPECT_EQ(Text(model, 1, "powerText"), "57%");
  // The unlisted neighbour check comes next; this one shows that the listed neighbour kept its
  // unknown power.
  EXPECT_EQ(Text(model, 0, "powerText"), "-1%");
  // An update of a device that is not listed changes no row.
  manager.updatePowerData(DevicePowerRawData{"6900"});
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(DevicePowerListModelTest, RowsFollowTheManagersListAndItsRecords) {
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  // A model made later starts with the list as it stands.
  DevicePowerListModel later(&manager);
  // No reload has happened since this second model was made, so the row comes from its
  // constructor. From here on it must follow the manager just as the fixture's own model does.
  ASSERT_EQ(later.count(), 1);
  EXPECT_EQ(Text(later, 0, "name"), "VESK Keyboard");
  EXPECT_EQ(Text(later, 0, "statusText"), "Checking the battery…");

  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb), Listed(6802, "VESK Mouse", ConnectionType::vorn)});
  // The second model gets the new list by the time Reload returns, although it was connected later
  // than the first.
  ASSERT_EQ(later.count(), 2);
  EXPECT_EQ(Text(later, 1, "badgeText"), "RF 2.4GHz");

  DevicePowerRawData keyboard;
  keyboard.pid = "6787";
  keyboard.power = 57;
  keyboard.isAlive = true;
  manager.updatePowerData(keyboard);
  ASSERT_TRUE(SpinUntil([&] { return Text(later, 0, "powerText") == "57%"; }));
  // 57 * 5 / 100 is 2.85, shown as stage 3 of five.
  EXPECT_EQ(Value(later, 0, "batteryImage").toUrl(), QUrl("qrc:/zidi/assets/Normal/5stage_3.png"));
  EXPECT_EQ(Text(later, 1, "powerText"), "-1%");

  DevicePowerRawData mouse;
  mouse.pid = "6802";
  mouse.power = 20;
  mouse.isLowBattery = true;
  manager.updatePowerData(mouse);
  ASSERT_TRUE(SpinUntil([&] { return Text(later, 1, "powerText") == "20%"; }));
  // The low-battery text appears although the frame said nothing about isAlive.
  EXPECT_EQ(Text(later, 1, "statusText"), "Battery low. Please charge the device soon.");

  // Unplugged: its row goes; the kept record keeps its state.
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb)});
  ASSERT_EQ(later.count(), 1);
  // The reload keeps the record of a device that stays listed, so its last reading is not lost.
  EXPECT_EQ(Text(later, 0, "powerText"), "57%");
}

// A hub frame assigns all five fields of its record: the row changes once, not once per field.
TEST_F(DevicePowerListModelTest, OneHubFrameIsOneRowChange) {
  Reload({Listed(6787, "VESK Keyboard", ConnectionType::usb), Listed(6802, "VESK Mouse", ConnectionType::vorn)});
  // Rows inserted by the reload are already in place, so the count starts at zero for the frames.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  DevicePowerRawData frame;
  frame.pid = "6802";
  frame.power = 42;
  frame.isAlive = true;
  frame.isCharging = true;
  frame.isLowBattery = false;
  frame.isConsumption = true;
  manager.updatePowerData(frame);
  ASSERT_EQ(changed.count(), 1);
  // First and last row of the changed range are both 1: the mouse's row alone is redrawn.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
  EXPECT_EQ(Text(model, 1, "powerText"), "42%");
  // The frame sets both charging and consumption, and the charging text wins over the
  // high-performance one.
  EXPECT_EQ(Text(model, 1, "statusText"), "Charging");
  // A frame with only the pid changes nothing, and is still one row change.
  manager.updatePowerData(DevicePowerRawData{"6802"});
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(DevicePowerListModelTest, OneRecordListedTwiceFillsBothRows) {
  Reload({Listed(6802, "Mouse A", ConnectionType::usb), Listed(6802, "Mouse B", ConnectionType::usb)});
  // The keyboard now separates the two mouse rows, so an update that stopped at the first matching
  // row, or covered only neighbours, would fail below.
  Reload({Listed(6802, "Mouse A", ConnectionType::usb), Listed(6787, "Keyboard", ConnectionType::usb),
          Listed(6802, "Mouse B", ConnectionType::usb)});
  ASSERT_EQ(model.count(), 3);
  DevicePowerRawData mouse;
  mouse.pid = "6802";
  mouse.power = 80;
  manager.updatePowerData(mouse);
  // Both rows must show the reading, because they share the one record kept for pid 6802.
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 0, "powerText") == "80%"; }));
  ASSERT_TRUE(SpinUntil([&] { return Text(model, 2, "powerText") == "80%"; }));
  EXPECT_EQ(Text(model, 1, "powerText"), "-1%");
  // Row 0 is not the last row but has the last row's pid, and the divider rule compares pids.
  EXPECT_FALSE(Value(model, 0, "dividerBelow").toBool());
}

// The names the QML delegate reads are the model's roles; the display role is the name.
TEST_F(DevicePowerListModelTest, TheDelegatesNamesAreTheRoles) {
  Reload({Listed(6787, "VESK Keyboard")});
  const auto names = model.roleNames();
  for (const char* name : {"pid", "name", "badgeText", "connectionImage", "batteryImage", "powerText", "powerTextColor",
                           "statusText", "showDetail", "dividerBelow"}) {
    const int role = DevicePowerListModel::role(name);
    // Custom roles start above Qt::UserRole, which keeps them apart from Qt's built-in roles. An
    // unknown name gives -1 and would fail here too.
    ASSERT_GT(role, Qt::UserRole) << name;
    // roleNames() must be the inverse of role(), as QML finds the roles through that table.
    EXPECT_EQ(names.value(role), QByteArray(name));
    EXPECT_TRUE(model.data(model.index(0), role).isValid()) << name;
  }
  // An unknown name gives -1, which no real role uses.
  EXPECT_EQ(DevicePowerListModel::role("power"), -1);
  // A role number outside the table gives an invalid value instead of some other role's data.
  EXPECT_FALSE(model.data(model.index(0), Qt::UserRole + 100).isValid());
  EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "VESK Keyboard");
}

}  // namespace
}  // namespace zidi
