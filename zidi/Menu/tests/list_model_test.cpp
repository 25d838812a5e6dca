#include <QColor>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include "zidi/Menu/DevicePowerListModel.h"

namespace zidi {
namespace {

using vesk::shared::ConnectionType;
using Role = DevicePowerListModel::Role;

PowerRow Row(const char* pid, PowerState state = {}, ConnectionType type = ConnectionType::usb) {
  return PowerRow{QString::fromLatin1(pid), QStringLiteral("Device ") + QString::fromLatin1(pid), type, state};
}

std::vector<QString> Pids(const DevicePowerListModel& model) {
  std::vector<QString> pids;
  for (int i = 0; i < model.rowCount(); ++i) pids.push_back(model.data(model.index(i), Role::PidRole).toString());
  return pids;
}

TEST(DevicePowerListModel, RowsShowWhatThePresentationRulesSay) {
  const struct {
    PowerRow row;
    const char* badge;
    const char* connectionImage;
    const char* batteryImage;
    const char* powerText;
    bool red;
    const char* status;
    bool showDetail;
  } rows[] = {
      {Row("6787", {57, 5, true, false, false, false}), "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Normal/5stage_3.png", "57%", false, "", true},
      {Row("6802", {20, 5, true, false, true, false}, ConnectionType::vorn), "RF 2.4GHz",
       "qrc:/zidi/assets/wireless.png", "qrc:/zidi/assets/Normal/5stage_1.png", "20%", true,
       "Battery low. Please charge the device soon.", true},
      {Row("6900", {-1, 5, true, false, false, false}, ConnectionType::bluetooth), "Bluetooth",
       "qrc:/zidi/assets/bluetooth.png", "qrc:/zidi/assets/Normal/empty.png", "-1%", true, "Checking the battery…",
       false},
      {Row("6901", {100, 5, true, true, false, false}, ConnectionType::wireless), "RF 2.4GHz",
       "qrc:/zidi/assets/wireless.png", "qrc:/zidi/assets/chargedFully.png", "100%", false, "Charging", true},
      {Row("6902", {80, 5, false, false, false, false}), "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Normal/5stage_4.png", "80%", false, "Make sure the device is switched on.", false},
      {Row("6903", {26, 4, true, false, false, true}), "Wired", "qrc:/zidi/assets/usb.png",
       "qrc:/zidi/assets/Consumption/4stage_2.png", "26%", false, "High-performance mode drains the battery faster.",
       true},
      // Stages that no picture has show nothing.
      {Row("6904", {50, 3, true, false, false, false}), "Wired", "qrc:/zidi/assets/usb.png", "", "50%", false, "", true},
      {Row("6905", {50, 0, true, false, false, false}), "Wired", "qrc:/zidi/assets/usb.png", "", "50%", false, "", true},
  };
  for (const auto& r : rows) {
    const QString pid = r.row.pid;
    EXPECT_EQ(rowValue(r.row, Role::NameRole, {}).toString(), QStringLiteral("Device ") + pid);
    EXPECT_EQ(rowValue(r.row, Role::BadgeTextRole, {}).toString(), QString::fromUtf8(r.badge)) << pid.toStdString();
    EXPECT_EQ(rowValue(r.row, Role::ConnectionImageRole, {}).toUrl(), QUrl(QString::fromUtf8(r.connectionImage)))
        << pid.toStdString();
    EXPECT_EQ(rowValue(r.row, Role::BatteryImageRole, {}).toUrl(), QUrl(QString::fromUtf8(r.batteryImage)))
        << pid.toStdString();
    EXPECT_EQ(rowValue(r.row, Role::PowerTextRole, {}).toString(), QString::fromUtf8(r.powerText));
    EXPECT_EQ(rowValue(r.row, Role::PowerTextColorRole, {}).value<QColor>() != QColor(Qt::white), r.red)
        << pid.toStdString();
    EXPECT_EQ(rowValue(r.row, Role::StatusTextRole, {}).toString(), QString::fromUtf8(r.status)) << pid.toStdString();
    EXPECT_EQ(rowValue(r.row, Role::ShowDetailRole, {}).toBool(), r.showDetail) << pid.toStdString();
  }
}

TEST(DevicePowerListModel, NoDividerBelowARowWithTheLastRowsPid) {
  const struct {
    std::vector<const char*> pids;
    std::vector<bool> dividers;
  } rows[] = {
      {{"6787"}, {false}},
      {{"6787", "6802"}, {true, false}},
      {{"6787", "6802", "6900"}, {true, true, false}},
      // Two listed devices with one product id: neither has a divider below.
      {{"6802", "6787", "6802"}, {false, true, false}},
  };
  for (const auto& r : rows) {
    DevicePowerListModel model;
    std::vector<PowerRow> list;
    for (const char* pid : r.pids) list.push_back(Row(pid));
    model.setRows(list);
    ASSERT_EQ(model.rowCount(), static_cast<int>(r.dividers.size()));
    for (int i = 0; i < model.rowCount(); ++i) {
      EXPECT_EQ(model.data(model.index(i), Role::DividerBelowRole).toBool(), r.dividers[static_cast<std::size_t>(i)])
          << r.pids.size() << " rows, row " << i;
    }
  }
}

TEST(DevicePowerListModel, ARefreshMovesOnlyTheRowsThatCameOrWent) {
  DevicePowerListModel model;
  model.setRows({Row("1"), Row("2"), Row("3")});
  const QPersistentModelIndex third(model.index(2));
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy count(&model, &DevicePowerListModel::countChanged);

  model.setRows({Row("1"), Row("3"), Row("4")});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"1", "3", "4"}));
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 1);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 2);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(count.count(), 0);
  ASSERT_TRUE(third.isValid());
  EXPECT_EQ(third.row(), 1);

  model.setRows({Row("4"), Row("1")});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"4", "1"}));
  model.setRows({});
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(count.count(), 2);
  model.setRows({Row("7"), Row("7")});
  EXPECT_EQ(Pids(model), (std::vector<QString>{"7", "7"}));
}

TEST(DevicePowerListModel, AStateChangeRedrawsItsRowOnly) {
  DevicePowerListModel model;
  model.setRows({Row("6787"), Row("6802")});
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  model.updateState(1, PowerState{57, 5, true, false, false, false});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
  EXPECT_EQ(model.data(model.index(1), Role::PowerTextRole).toString(), "57%");
  EXPECT_EQ(model.data(model.index(0), Role::PowerTextRole).toString(), "-1%");
  model.updateState(2, PowerState{});
  model.updateState(-1, PowerState{});
  EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace zidi
