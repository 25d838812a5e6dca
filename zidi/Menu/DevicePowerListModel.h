#pragma once
// The battery window's list: one row per record of DevicePowerManager, in the manager's order,
// with everything a row shows worked out here (texts, pictures, colour, visibility), so the QML
// only lays it out. It follows the manager itself: a published list replaces the rows (rows that
// stay keep their place, so their delegates and animations survive a refresh), and a record's
// update changes its rows once. Main thread only, like the manager and its records.
#include <string_view>
#include <vector>

#include <QAbstractListModel>
#include <QMetaObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "zidi/Model/DevicePowerManager.h"

namespace zidi {

class DevicePowerListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes the list.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // Starts with the manager's list as it stands. The manager must outlive the model.
  explicit DevicePowerListModel(DevicePowerManager* manager, QObject* parent = nullptr);
  ~DevicePowerListModel() override;

  int count() const { return static_cast<int>(records_.size()); }
  // The role of that name (as the QML delegate reads it), -1 for none.
  static int role(std::string_view name);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  void publishList();
  void publishRecord(const DevicePower* record);
  void disconnectRecords();

  DevicePowerManager* manager_;
  // The rows' records in row order; the window holds them as long as it shows them.
  DevicePowerList records_;
  std::vector<QMetaObject::Connection> recordConnections_;
};

// The value of the role of that name for a record's row, outside the model (the tests read rows
// through it). lastPid: the pid of the list's last row (a row with that pid has no divider below).
QVariant rowValue(const DevicePower& record, std::string_view role, const QString& lastPid);

}  // namespace zidi
