/*
 * Turns the manager's records into plain rows for the list model and keeps them current.
 * publishList replaces everything and reconnects to the records, and publishRecord then refreshes
 * single rows. Both rely on records_ having the same order as the model's rows.
 */
#include "zidi/Menu/DevicePowerListBinding.h"

#include <set>

namespace zidi {

PowerState stateOf(const DevicePower& record) {
  // The values are assigned by position, so their order must match PowerState's fields; swapped
  // flags would still compile.
  return PowerState{record.power(),     record.levels(),       record.isAlive(),
                    record.isCharging(), record.isLowBattery(), record.isConsumption()};
}

PowerRow rowOf(const DevicePower& record) {
  return PowerRow{record.pid(), record.name(), record.connectionType(), stateOf(record)};
}

DevicePowerListBinding::DevicePowerListBinding(DevicePowerManager* manager, DevicePowerListModel* model,
                                               QObject* parent)
    : QObject(parent), manager_(manager), model_(model) {
  connect(manager_, &DevicePowerManager::devicesChanged, this, &DevicePowerListBinding::publishList);
  publishList();
}

DevicePowerListBinding::~DevicePowerListBinding() { disconnectRecords(); }

void DevicePowerListBinding::publishList() {
  // Must come before reconnecting: a record found in both the old and the new list would otherwise
  // be followed twice.
  disconnectRecords();
  records_ = manager_->devices();
  std::vector<PowerRow> rows;
  rows.reserve(records_.size());
  std::set<const DevicePower*> connected;
  for (const auto& record : records_) {
    rows.push_back(rowOf(*record));
    // A record listed twice (two devices with one product id) is followed once and fills both rows.
    if (!connected.insert(record.get()).second) continue;
    // One update assigns all five fields; the row changes once, when all are in.
    const DevicePower* raw = record.get();
    recordConnections_.push_back(connect(record.get(), &DevicePower::updated, this, [this, raw] { publishRecord(raw); }));
  }
  model_->setRows(std::move(rows));
}

void DevicePowerListBinding::publishRecord(const DevicePower* record) {
  // Does not stop at the first match, because one record may fill several rows.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].get() == record) model_->updateState(static_cast<int>(i), stateOf(*record));
  }
}

void DevicePowerListBinding::disconnectRecords() {
  // Dropping connections by handle leaves the link to the manager's devicesChanged in place.
  for (const auto& connection : recordConnections_) disconnect(connection);
  recordConnections_.clear();
}

}  // namespace zidi
