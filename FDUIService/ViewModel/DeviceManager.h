#pragma once
// DeviceManager: FDUIService's list of connected devices, as the device service lists them.
// refreshDevices / deviceConnected / deviceDisconnected may be called from any thread; each starts
// one fetch on a thread of its own (DeviceFetcher: up to five attempts a second apart) and returns
// at once. Results reach connectedList on the main thread in the order the fetches were started:
// a result that finishes after a later-started fetch was applied is dropped, so a list taken
// before an unplug never brings the device back.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <QObject>
#include <QVariantList>

#include "SharedLibrary/Model/Device.h"

namespace fdui {

class DeviceManager : public QObject {
  Q_OBJECT
  // One map per device: id, name, type, productID, vendorID, serialNumber, dongleSerialNumber,
  // connectionType (texts and numbers as the record has them).
  Q_PROPERTY(QVariantList connectedList READ connectedListForQml NOTIFY connectedListChanged)

 public:
  // Blocks until it has a list; a requested stop may cut it short.
  using Fetch = std::function<std::vector<vesk::shared::Device>(std::stop_token)>;

  // Without `fetch`, the shared DeviceFetcher asks the device service.
  explicit DeviceManager(Fetch fetch = {}, QObject* parent = nullptr);
  // Stops the running fetches and waits for them (a request in flight ends within its time-out).
  ~DeviceManager() override;

  // The process's manager (set by the program; nullptr in tests that make their own).
  static DeviceManager* shared();
  static void setShared(DeviceManager* manager);

  const std::vector<vesk::shared::Device>& connectedList() const { return connectedList_; }
  QVariantList connectedListForQml() const;

  Q_INVOKABLE void refreshDevices() { startFetch(); }
  void deviceConnected() { startFetch(); }
  void deviceDisconnected() { startFetch(); }

  // Fetches started and not yet finished (tests).
  std::size_t runningFetches() const;

 signals:
  void connectedListChanged();

 private:
  void startFetch();
  // Main thread.
  void finishFetch(std::uint64_t sequence, std::vector<vesk::shared::Device> devices);

  Fetch fetch_;
  std::vector<vesk::shared::Device> connectedList_;  // main thread
  std::uint64_t applied_ = 0;                        // main thread: sequence of the shown list

  mutable std::mutex fetchesMutex_;  // guards nextSequence_, fetches_
  std::uint64_t nextSequence_ = 0;
  std::map<std::uint64_t, std::jthread> fetches_;
};

// The map one device becomes for QML.
QVariantMap DeviceToVariant(const vesk::shared::Device& device);

}  // namespace fdui
