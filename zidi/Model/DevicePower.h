#pragma once
// The battery state of one device: the decoded power update of the framework hub
// (DevicePowerRawData) and the record the battery window shows (DevicePower).
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

#include "SharedLibrary/Model/Device.h"
#include "zidi/Model/DevicePowerRawData.h"
#include "zidi/Model/PowerState.h"

namespace zidi {

class UserNotificationCenter;

// The key of the localisation table for the low-battery notification's body.
inline constexpr char kPowerLowKey[] = "power_low";

// How often a record's low-battery notification may change on screen: a few changes at once, then
// one per gap. A device that flips its flag faster than that has its flips folded into one change
// (the notification shown then is replaced in place rather than closed and made again).
struct LowBatteryPacing {
  int burst = 3;
  std::chrono::milliseconds gap{5000};
};

// One device's battery record. Lives on the Qt main thread. Every update assigns all five
// published fields (power, isAlive, isCharging, isLowBattery, isConsumption), changed or not, and
// then `updated` fires once: one frame of the hub, one change of the row that shows it.
class DevicePower final : public QObject {
  Q_OBJECT

 public:
  // `center` (may be null: no notifications) shows the low-battery notification, titled with the
  // device name, with `lowPowerText` as its body.
  DevicePower(QString pid, QString name, vesk::shared::ConnectionType connectionType,
              UserNotificationCenter* center = nullptr, QString lowPowerText = {}, QObject* parent = nullptr,
              LowBatteryPacing pacing = {});
  // Removes this device's low-battery notification.
  ~DevicePower() override;

  const QString& pid() const { return pid_; }
  const QString& name() const { return name_; }
  vesk::shared::ConnectionType connectionType() const { return connectionType_; }
  // power, levels (5 unless sent), isAlive, isCharging, isLowBattery, isConsumption.
  const PowerState& state() const { return state_; }
  // pid + ".lowpower.notification"
  const QString& pushNotiIdentifier() const { return pushNotiIdentifier_; }

  // Applies an update: power, isCharging, isLowBattery, levels (only when sent), isAlive,
  // isConsumption, in this order; a field the update lacks is assigned its own value again. Values
  // past the range of int are held at its ends.
  void updatePower(const DevicePowerRawData& raw);

 signals:
  // After each update, once all its fields are assigned.
  void updated();

 private:
  void setLowBattery(bool value);
  // Brings the notification on screen to what the low-battery rule last asked for, when the pacing
  // allows; otherwise once it does.
  void applyLowBatteryNotice();

  QString pid_;
  QString name_;
  vesk::shared::ConnectionType connectionType_;
  PowerState state_;
  QString pushNotiIdentifier_;
  QPointer<UserNotificationCenter> userNotiCenter_;
  QString lowPowerText_;
  // The low-battery rule follows the stream of distinct consecutive values of isLowBattery,
  // starting with the initial false, and acts from its third value on: the first change to true
  // after creation is silent.
  bool lastLowBattery_ = false;
  int lowBatteryValues_ = 1;
  // What the rule asks for: `noticeWanted_` shown or not; `noticeRenewed_` a change to true came
  // since the notification was last sent (it is sent again, replacing).
  bool noticeWanted_ = false;
  bool noticeRenewed_ = false;
  LowBatteryPacing pacing_;
  int noticeTokens_;
  QElapsedTimer noticeRefill_;  // since the last token came back
  QTimer noticeTimer_;
};

}  // namespace zidi
