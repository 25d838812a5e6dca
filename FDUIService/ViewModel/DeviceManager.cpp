#include "FDUIService/ViewModel/DeviceManager.h"

#include <atomic>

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
}

DeviceManager::~DeviceManager() {
  std::map<std::uint64_t, std::jthread> running;
  {
    std::lock_guard lock(fetchesMutex_);
    running.swap(fetches_);
  }
  for (auto& [sequence, thread] : running) thread.request_stop();
  running.clear();  // joins
  DeviceManager* self = this;
  sharedManager.compare_exchange_strong(self, nullptr);
}

DeviceManager* DeviceManager::shared() { return sharedManager.load(); }
void DeviceManager::setShared(DeviceManager* manager) { sharedManager.store(manager); }

QVariantList DeviceManager::connectedListForQml() const {
  QVariantList list;
  for (const auto& device : connectedList_) list.append(DeviceToVariant(device));
  return list;
}

std::size_t DeviceManager::runningFetches() const {
  std::lock_guard lock(fetchesMutex_);
  return fetches_.size();
}

void DeviceManager::startFetch() {
  std::lock_guard lock(fetchesMutex_);
  const std::uint64_t sequence = ++nextSequence_;
  // The thread is stored under the lock before finishFetch (which takes it) can look for it.
  fetches_.emplace(sequence, std::jthread([this, sequence](std::stop_token stop) {
    qyx::NameThisThread("device-fetch");
    auto devices = fetch_(stop);
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(
        this, [this, sequence, devices = std::move(devices)]() mutable { finishFetch(sequence, std::move(devices)); },
        Qt::QueuedConnection);
  }));
}

void DeviceManager::finishFetch(std::uint64_t sequence, std::vector<vesk::shared::Device> devices) {
  std::jthread done;
  {
    std::lock_guard lock(fetchesMutex_);
    auto found = fetches_.find(sequence);
    if (found != fetches_.end()) {
      done = std::move(found->second);
      fetches_.erase(found);
    }
  }
  if (done.joinable()) done.join();  // it has posted its result and is returning
  if (sequence < applied_) return;   // a later-started fetch is already shown
  applied_ = sequence;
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
