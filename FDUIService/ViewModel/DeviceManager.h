#pragma once
// DeviceManager: FDUIService's list of connected devices, as the device service lists them.
// refreshDevices / deviceConnected / deviceDisconnected may be called from any thread and return at
// once. The fetches (DeviceFetcher: up to five attempts a second apart) run one at a time on the
// manager's one worker thread: an ask while a fetch is in flight queues one more fetch, and any
// number of such asks make that one queued fetch, which starts when the one in flight has ended.
// So a burst of notifications costs at most two fetches and no thread, each list reaches
// connectedList on the main thread in the order the fetches ran, and the last list shown was
// fetched after the last ask.
#include <condition_variable>
#include <functional>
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
  // Stops the fetch in flight and waits for the worker (a request in flight ends within its
  // time-out); a queued fetch does not run.
  ~DeviceManager() override;

  // The process's manager (set by the program; nullptr in tests that make their own).
  static DeviceManager* shared();
  static void setShared(DeviceManager* manager);

  const std::vector<vesk::shared::Device>& connectedList() const { return connectedList_; }
  QVariantList connectedListForQml() const;

  Q_INVOKABLE void refreshDevices() { requestFetch(); }
  void deviceConnected() { requestFetch(); }
  void deviceDisconnected() { requestFetch(); }

  // Whether a fetch runs, and whether one more waits for it (tests).
  bool fetchInFlight() const;
  bool fetchQueued() const;

 signals:
  void connectedListChanged();

 private:
  void requestFetch();
  void work(std::stop_token stop);
  // Main thread.
  void publish(std::vector<vesk::shared::Device> devices);

  Fetch fetch_;
  std::vector<vesk::shared::Device> connectedList_;  // main thread

  mutable std::mutex mutex_;  // guards inFlight_, queued_
  std::condition_variable_any wake_;
  bool inFlight_ = false;
  bool queued_ = false;
  std::jthread worker_;  // last: it starts once the rest is made
};

// The map one device becomes for QML.
QVariantMap DeviceToVariant(const vesk::shared::Device& device);

}  // namespace fdui
