#pragma once
// The list of battery records, one per listed device, refreshed from the device service's device
// list and fed by the framework hub's power updates. Lives on the Qt main thread; the list is
// read and changed only there.
//
// Reloads: the device list is fetched on a thread of its own, one fetch at a time. A reload asked
// for while one is in flight is queued (several such asks make one queued reload), and the queued
// one starts once the first has been applied, so an older list never overwrites a newer one. A
// fetched list is merged with the records as they stand when it is applied: a listed product id
// keeps its record (name, connection and battery state), other records are dropped.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "SharedLibrary/Logger/RepeatedLines.h"
#include "SharedLibrary/Model/Device.h"
#include "zidi/Model/DevicePower.h"

namespace vesk::shared {
class VESKLog;
}

namespace zidi {

class UserNotificationCenter;

using DevicePowerList = std::vector<std::shared_ptr<DevicePower>>;

class DevicePowerManager final : public QObject {
  Q_OBJECT

 public:
  // Fetches the device list (blocking; runs off the main thread); a requested stop cuts it short.
  using Fetch = std::function<std::vector<vesk::shared::Device>(std::stop_token)>;
  // Makes a record for a listed device that has none yet.
  using MakeRecord = std::function<std::shared_ptr<DevicePower>(const vesk::shared::Device&)>;

  struct Options {
    Fetch fetch{};                                 // the device service's list (DeviceFetcher) when unset
    UserNotificationCenter* notifications = nullptr;  // low-battery notifications; none when null
    QString lowPowerText{};                        // their body (the "power_low" text)
    vesk::shared::VESKLog* logger = nullptr;       // VESKLog::shared() when null
  };

  explicit DevicePowerManager(QObject* parent = nullptr);
  explicit DevicePowerManager(Options options, QObject* parent = nullptr);
  // Stops a fetch in flight and waits for its thread.
  ~DevicePowerManager() override;

  const DevicePowerList& devices() const { return devices_; }

  // Fetches the device list again and rebuilds the records (asynchronously).
  void reloadDevices();
  // Routes an update to the first record with its pid; an unknown pid is logged and dropped.
  void updatePowerData(const DevicePowerRawData& raw);
  // The first record whose pid equals `pid` (compared as text).
  std::shared_ptr<DevicePower> findDevicePower(const QString& pid) const;

  // The new list: for each listed device in order, the first current record with its product id
  // in decimal, else a new record.
  static DevicePowerList mergeDevicePowers(const std::vector<vesk::shared::Device>& list,
                                           const DevicePowerList& current, const MakeRecord& make);

  // Whether a fetch runs, and whether another one waits for it (for tests and diagnostics).
  bool reloadInFlight() const { return inFlight_; }
  bool reloadQueued() const { return queued_; }

 signals:
  // The list was replaced (every applied reload, changed or not).
  void devicesChanged();

 private:
  void startFetch();
  void applyFetched(const std::vector<vesk::shared::Device>& list);
  vesk::shared::VESKLog& logger() const;

  Options options_;
  DevicePowerList devices_;
  bool inFlight_ = false;
  bool queued_ = false;
  std::jthread fetchThread_;
  // The hub's power updates may come thousands a second: each pid's line once a second.
  vesk::shared::RepeatedLines updateLines_;
};

}  // namespace zidi
