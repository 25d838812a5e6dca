#pragma once
// The battery window's list: one row per battery record, in the manager's order, with everything
// a row shows worked out here (texts, pictures, colour, visibility), so the QML only lays it out.
// The manager's list and each record's changes come in as snapshots (DevicePowerListBinding
// feeds them); rows that stay in the list keep their place, so their delegates and animations
// survive a refresh.
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "SharedLibrary/Model/Device.h"
#include "zidi/Menu/DevicePowerPresentation.h"

namespace zidi {

struct PowerRow {
  QString pid;
  QString name;
  vesk::shared::ConnectionType connectionType = vesk::shared::ConnectionType::usb;
  PowerState state;
};

class DevicePowerListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes the list.")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    PidRole = Qt::UserRole + 1,
    NameRole,
    BadgeTextRole,
    ConnectionImageRole,
    BatteryImageRole,
    PowerTextRole,
    PowerTextColorRole,
    StatusTextRole,
    ShowDetailRole,
    DividerBelowRole,
  };

  explicit DevicePowerListModel(QObject* parent = nullptr);

  // The whole list, as the manager published it.
  void setRows(std::vector<PowerRow> rows);
  // One record published a change of its battery state.
  void updateState(int row, const PowerState& state);

  const std::vector<PowerRow>& rows() const { return rows_; }
  int count() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  std::vector<PowerRow> rows_;
};

// The value of one role for a row, outside the model (the tests read rows through it).
// last: the pid of the list's last row (a row with that pid has no divider below it).
QVariant rowValue(const PowerRow& row, int role, const QString& lastPid);

}  // namespace zidi
