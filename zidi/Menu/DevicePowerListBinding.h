#pragma once
// Feeds the battery window's list model from DevicePowerManager: the whole list whenever the
// manager publishes one (and once at the start, the list as it stands), and one row change per
// update of its record. Main thread only, like the manager and its records.
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "zidi/Menu/DevicePowerListModel.h"
#include "zidi/Menu/DevicePowerManager.h"

namespace zidi {

// The row of one record as it stands.
PowerRow rowOf(const DevicePower& record);
PowerState stateOf(const DevicePower& record);

class DevicePowerListBinding : public QObject {
  Q_OBJECT

 public:
  // Both must outlive the binding.
  DevicePowerListBinding(DevicePowerManager* manager, DevicePowerListModel* model, QObject* parent = nullptr);
  ~DevicePowerListBinding() override;

 private:
  void publishList();
  void publishRecord(const DevicePower* record);
  void disconnectRecords();

  DevicePowerManager* manager_;
  DevicePowerListModel* model_;
  // The rows' records in row order; the window holds them as long as it shows them.
  DevicePowerList records_;
  std::vector<QMetaObject::Connection> recordConnections_;
};

}  // namespace zidi
