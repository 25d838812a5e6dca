/*
 * Fetches the device list on a worker thread and publishes each result on the manager's own
 * thread. Requests only set queued_ and wake the worker; work() clears the flag, fetches without
 * holding the lock and posts the list to publish(). The mutex covers the two flags alone, while
 * connectedList_ is left to the manager's thread.
 */
#include "FDUIService/ViewModel/DeviceManager.h"

#include <atomic>
#include <utility>

#include <QMetaObject>
#include <QString>

#include "FDUIService/ViewModel/DeviceIdentity.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "qyx/thread_name.h"

namespace fdui {
namespace {

std::atomic<DeviceManager*> sharedManager{nullptr};

}  // namespace

DeviceManager::DeviceManager(Fetch fetch, QObject* parent) : QObject(parent), fetch_(std::move(fetch)) {
  if (!fetch_) {
    fetch_ = [fetcher = vesk::shared::DeviceFetcher()](std::stop_token stop) { return fetcher.fetchDevices(stop); };
  }
  // Started only after fetch_ has its fallback, because the worker calls it without a check.
  worker_ = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
}

DeviceManager::~DeviceManager() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  DeviceManager* self = this;
  // Clears the shared pointer only if it still names this manager; another one set meanwhile
  // stays.
  sharedManager.compare_exchange_strong(self, nullptr);
}

DeviceManager* DeviceManager::shared() { return sharedManager.load(); }
void DeviceManager::setShared(DeviceManager* manager) { sharedManager.store(manager); }

QVariantList DeviceManager::connectedListForQml() const {
  QVariantList list;
  for (const auto& device : connectedList_) list.append(DeviceToVariant(device));
  return list;
}

bool DeviceManager::fetchInFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

bool DeviceManager::fetchQueued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void DeviceManager::requestFetch() {
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: three requests during one fetch leave a single further fetch.
    queued_ = true;
  }
  wake_.notify_one();
}

void DeviceManager::work(std::stop_token stop) {
  qyx::NameThisThread("device-fetch");
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      inFlight_ = false;
      if (!wake_.wait(lock, stop, [this] { return queued_; })) return;
      // Cleared before the fetch starts, so a request arriving during it sets the flag again and
      // is not lost.
      queued_ = false;
      inFlight_ = true;
    }
    auto devices = fetch_(stop);
    // A list that arrives after the stop request may be cut short, so it is not published.
    if (stop.stop_requested()) return;
    // Posted to this object: dropped with it when the manager goes first.
    QMetaObject::invokeMethod(
        this, [this, devices = std::move(devices)]() mutable { publish(std::move(devices)); }, Qt::QueuedConnection);
  }
}

void DeviceManager::publish(std::vector<vesk::shared::Device> devices) {
  // Replaced before the signal, so slots that call connectedList() read the new list.
  connectedList_ = std::move(devices);
  emit connectedListChanged();
}

QVariantMap DeviceToVariant(const vesk::shared::Device& device) {
  return {
      {"id", QString::fromStdString(DeviceId(device))},
      {"name", QString::fromStdString(device.name)},
      {"type", QString::fromUtf8(vesk::shared::ToText(device.type))},
      {"productID", static_cast<qlonglong>(device.productID)},
      {"vendorID", static_cast<qlonglong>(device.vendorID)},
      {"serialNumber", QString::fromStdString(device.serialNumber)},
      {"dongleSerialNumber", QString::fromStdString(device.dongleSerialNumber)},
      {"connectionType", QString::fromUtf8(vesk::shared::ToText(device.connectionType))},
  };
}

}  // namespace fdui
