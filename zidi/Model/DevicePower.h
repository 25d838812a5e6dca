#pragma once
// The battery state of one device: the decoded power update of the framework hub
// (DevicePowerRawData) and the record the battery window shows (DevicePower).
#include <QObject>
#include <QPointer>
#include <QString>

#include "Model/DevicePowerRawData.h"
#include "SharedLibrary/Model/Device.h"

namespace zidi {

class UserNotificationCenter;

// The key of the localisation table for the low-battery notification's body.
inline constexpr char kPowerLowKey[] = "power_low";

// One device's battery record. Lives on the Qt main thread. Every update assigns all five
// published fields, so each of their signals fires on every update, changed or not.
class DevicePower final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pid READ pid CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(int levels READ levels)
  Q_PROPERTY(int power READ power NOTIFY powerChanged)
  Q_PROPERTY(bool isAlive READ isAlive NOTIFY isAliveChanged)
  Q_PROPERTY(bool isCharging READ isCharging NOTIFY isChargingChanged)
  Q_PROPERTY(bool isLowBattery READ isLowBattery NOTIFY isLowBatteryChanged)
  Q_PROPERTY(bool isConsumption READ isConsumption NOTIFY isConsumptionChanged)

 public:
  // `center` (may be null: no notifications) shows the low-battery notification, titled with the
  // device name, with `lowPowerText` as its body.
  DevicePower(QString pid, QString name, vesk::shared::ConnectionType connectionType,
              UserNotificationCenter* center = nullptr, QString lowPowerText = {}, QObject* parent = nullptr);
  // Removes this device's low-battery notification.
  ~DevicePower() override;

  const QString& pid() const { return pid_; }
  const QString& name() const { return name_; }
  vesk::shared::ConnectionType connectionType() const { return connectionType_; }
  int levels() const { return levels_; }
  int power() const { return power_; }
  bool isAlive() const { return isAlive_; }
  bool isCharging() const { return isCharging_; }
  bool isLowBattery() const { return isLowBattery_; }
  bool isConsumption() const { return isConsumption_; }
  // pid + ".lowpower.notification"
  const QString& pushNotiIdentifier() const { return pushNotiIdentifier_; }

  // Applies an update: power, isCharging, isLowBattery, levels (only when sent), isAlive,
  // isConsumption, in this order; a field the update lacks is assigned its own value again.
  void updatePower(const DevicePowerRawData& raw);

 signals:
  void powerChanged();
  void isAliveChanged();
  void isChargingChanged();
  void isLowBatteryChanged();
  void isConsumptionChanged();

 private:
  void setLowBattery(bool value);

  QString pid_;
  QString name_;
  vesk::shared::ConnectionType connectionType_;
  int levels_ = 5;
  int power_ = -1;
  bool isAlive_ = true;
  bool isCharging_ = false;
  bool isLowBattery_ = false;
  bool isConsumption_ = false;
  QString pushNotiIdentifier_;
  QPointer<UserNotificationCenter> userNotiCenter_;
  QString lowPowerText_;
  // The low-battery rule follows the stream of distinct consecutive values of isLowBattery,
  // starting with the initial false, and acts from its third value on: the first change to true
  // after creation is silent.
  bool lastLowBattery_ = false;
  int lowBatteryValues_ = 1;
};

}  // namespace zidi
