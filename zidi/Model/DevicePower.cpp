#include "Model/DevicePower.h"

#include <algorithm>
#include <limits>

#include "UserNotificationCenter.h"

namespace zidi {
namespace {

// Values past the range of int (QML's whole numbers) are held at its ends.
int ToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

DevicePower::DevicePower(QString pid, QString name, vesk::shared::ConnectionType connectionType,
                         UserNotificationCenter* center, QString lowPowerText, QObject* parent)
    : QObject(parent),
      pid_(std::move(pid)),
      name_(std::move(name)),
      connectionType_(connectionType),
      pushNotiIdentifier_(pid_ + QStringLiteral(".lowpower.notification")),
      userNotiCenter_(center),
      lowPowerText_(std::move(lowPowerText)) {}

DevicePower::~DevicePower() {
  if (userNotiCenter_) userNotiCenter_->removeDelivered(pushNotiIdentifier_);
}

void DevicePower::updatePower(const DevicePowerRawData& raw) {
  power_ = raw.power ? ToInt(*raw.power) : power_;
  emit powerChanged();
  isCharging_ = raw.isCharging.value_or(isCharging_);
  emit isChargingChanged();
  setLowBattery(raw.isLowBattery.value_or(isLowBattery_));
  if (raw.levels) levels_ = ToInt(*raw.levels);
  isAlive_ = raw.isAlive.value_or(isAlive_);
  emit isAliveChanged();
  isConsumption_ = raw.isConsumption.value_or(isConsumption_);
  emit isConsumptionChanged();
}

void DevicePower::setLowBattery(bool value) {
  isLowBattery_ = value;
  emit isLowBatteryChanged();
  if (value == lastLowBattery_) return;
  lastLowBattery_ = value;
  if (lowBatteryValues_ < 3 && ++lowBatteryValues_ <= 2) return;
  if (!userNotiCenter_) return;
  if (value) {
    userNotiCenter_->add(pushNotiIdentifier_, name_, lowPowerText_, pid_);
  } else {
    userNotiCenter_->removeDelivered(pushNotiIdentifier_);
  }
}

}  // namespace zidi
