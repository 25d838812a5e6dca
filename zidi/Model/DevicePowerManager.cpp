/*
 * Keeps the battery records in step with the fetched device list and passes power updates to them.
 * reloadDevices starts a worker thread that only fetches; its list is queued back to this object's
 * thread, where applyFetched merges it and announces the change. Because the flags and the records
 * are touched only on that thread, they need no lock.
 */
#include "zidi/Model/DevicePowerManager.h"

#include <QMetaObject>
#include <QPointer>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "qyx/logger.h"
#include "qyx/thread_name.h"

namespace zidi {

DevicePowerManager::DevicePowerManager(QObject* parent) : DevicePowerManager(Options{}, parent) {}

DevicePowerManager::DevicePowerManager(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.fetch) {
    auto fetcher = std::make_shared<vesk::shared::DeviceFetcher>();
    // The lambda shares ownership of the fetcher, so it lives as long as any copy of the function,
    // including the one in the fetch thread.
    options_.fetch = [fetcher](std::stop_token stop) { return fetcher->fetchDevices(std::move(stop)); };
  }
}

DevicePowerManager::~DevicePowerManager() {
  // The thread's answer is queued to this object and dropped with it; only the fetch is waited for.
  if (fetchThread_.joinable()) {
    // The stop comes before the join so that a blocking fetch can end early.
    fetchThread_.request_stop();
    fetchThread_.join();
  }
}

vesk::shared::VESKLog& DevicePowerManager::logger() const {
  return options_.logger ? *options_.logger : vesk::shared::VESKLog::shared();
}

void DevicePowerManager::reloadDevices() {
  if (inFlight_) {
    queued_ = true;
    return;
  }
  startFetch();
}

void DevicePowerManager::startFetch() {
  inFlight_ = true;
  queued_ = false;
  // The previous fetch has posted its list already; its thread is at its end.
  if (fetchThread_.joinable()) fetchThread_.join();
  fetchThread_ = std::jthread([this, fetch = options_.fetch](std::stop_token stop) {
    qyx::NameThisThread("power-fetch");
    auto list = fetch(stop);
    // A stopped fetch may return a partial list, which must not replace the records.
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(this, [this, list = std::move(list)] { applyFetched(list); }, Qt::QueuedConnection);
  });
}

void DevicePowerManager::applyFetched(const std::vector<vesk::shared::Device>& list) {
  auto make = [this](const vesk::shared::Device& device) {
    // The pid must be the same decimal text that mergeDevicePowers compares, or each reload would
    // replace the record.
    return std::make_shared<DevicePower>(QString::number(device.productID), QString::fromStdString(device.name),
                                         device.connectionType, options_.notifications, options_.lowPowerText);
  };
  auto merged = mergeDevicePowers(list, devices_, make);
  // Records not listed any more are released here (removing their notifications), unless the
  // window still holds them.
  devices_.swap(merged);
  merged.clear();
  inFlight_ = false;
  emit devicesChanged();
  if (queued_) startFetch();
}

// With 7 and 9 listed and records for 9 and 4, the result is a new record for 7 followed by the
// existing 9, and 4 is left out. The current list is not changed. An id listed twice shares its
// existing record.
DevicePowerList DevicePowerManager::mergeDevicePowers(const std::vector<vesk::shared::Device>& list,
                                                      const DevicePowerList& current, const MakeRecord& make) {
  DevicePowerList result;
  result.reserve(list.size());
  for (const auto& device : list) {
    const QString key = QString::number(device.productID);
    std::shared_ptr<DevicePower> record;
    for (const auto& existing : current) {
      if (existing->pid() == key) {
        record = existing;
        break;
      }
    }
    result.push_back(record ? record : make(device));
  }
  return result;
}

std::shared_ptr<DevicePower> DevicePowerManager::findDevicePower(const QString& pid) const {
  for (const auto& record : devices_) {
    if (record->pid() == pid) return record;
  }
  return nullptr;
}

void DevicePowerManager::updatePowerData(const DevicePowerRawData& raw) {
  const QString pid = QString::fromStdString(raw.pid);
  auto record = findDevicePower(pid);
  if (record) record->updatePower(raw);
  const std::string line = (record ? "Update deivce power data where pid is " : "Device not found at updatePowerData, pid ") +
                           qyx::log::CapValue(raw.pid);
  // The record has been updated by now, so holding back a line costs only log output.
  if (const auto held = updateLines_.admitNow(line)) {
    logger().debug(line + vesk::shared::RepeatedLines::heldBackNote(*held));
  }
}

}  // namespace zidi
