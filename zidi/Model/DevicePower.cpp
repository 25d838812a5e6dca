/*
 * Keeps one device's battery record and turns its low-battery flag into a paced notification. An
 * update goes through updatePower to setLowBattery, which decides what should be on screen, and
 * applyLowBatteryNotice carries that out when a token is available. Without a token the
 * single-shot timer calls the same method later, and it then acts on the newest wish.
 */
#include "zidi/Model/DevicePower.h"

#include <algorithm>
#include <limits>

#include "zidi/UserNotificationCenter.h"

namespace zidi {
namespace {

// Values past the range of int (QML's whole numbers) are held at its ends.
int ToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// The identifier is built from pid_, since pid has been moved from by then; pid_ must stay
// declared before it.
DevicePower::DevicePower(QString pid, QString name, vesk::shared::ConnectionType connectionType,
                         UserNotificationCenter* center, QString lowPowerText, QObject* parent,
                         LowBatteryPacing pacing)
    : QObject(parent),
      pid_(std::move(pid)),
      name_(std::move(name)),
      connectionType_(connectionType),
      pushNotiIdentifier_(pid_ + QStringLiteral(".lowpower.notification")),
      userNotiCenter_(center),
      lowPowerText_(std::move(lowPowerText)),
      pacing_(pacing),
      noticeTokens_(std::max(1, pacing.burst)) {
  noticeTimer_.setSingleShot(true);
  connect(&noticeTimer_, &QTimer::timeout, this, &DevicePower::applyLowBatteryNotice);
}

DevicePower::~DevicePower() {
  if (userNotiCenter_) userNotiCenter_->removeDelivered(pushNotiIdentifier_);
}

void DevicePower::updatePower(const DevicePowerRawData& raw) {
  if (raw.power) state_.power = ToInt(*raw.power);
  if (raw.isCharging) state_.isCharging = *raw.isCharging;
  // A missing flag passes the current value, which setLowBattery sees as no change.
  setLowBattery(raw.isLowBattery.value_or(state_.isLowBattery));
  if (raw.levels) state_.levels = ToInt(*raw.levels);
  if (raw.isAlive) state_.isAlive = *raw.isAlive;
  if (raw.isConsumption) state_.isConsumption = *raw.isConsumption;
  emit updated();
}

void DevicePower::setLowBattery(bool value) {
  state_.isLowBattery = value;
  if (value == lastLowBattery_) return;
  lastLowBattery_ = value;
  // The count starts at 1 for the initial false. A first true makes it 2 and returns; the next
  // false makes it 3 and passes, as do all later changes.
  if (lowBatteryValues_ < 3 && ++lowBatteryValues_ <= 2) return;
  if (!userNotiCenter_) return;
  noticeWanted_ = value;
  if (value) noticeRenewed_ = true;
  applyLowBatteryNotice();
}

void DevicePower::applyLowBatteryNotice() {
  if (!userNotiCenter_) return;
  const bool send = noticeWanted_ && noticeRenewed_;
  // Whoever showed it: another record of the product shares the identifier.
  const bool close = !noticeWanted_ && userNotiCenter_->has(pushNotiIdentifier_);
  if (!send && !close) return;
  // Tokens come back one per gap, up to the burst.
  const qint64 gap = pacing_.gap.count();
  if (!noticeRefill_.isValid()) noticeRefill_.start();
  if (gap <= 0) {
    noticeTokens_ = std::max(1, pacing_.burst);  // unpaced
  } else {
    const qint64 earned = noticeRefill_.elapsed() / gap;
    if (earned > 0) {
      // With a 5000 ms gap, 12000 ms earn two tokens, capped at the burst.
      noticeTokens_ = static_cast<int>(std::min<qint64>(std::max(1, pacing_.burst), noticeTokens_ + earned));
      noticeRefill_.start();
    }
  }
  if (noticeTokens_ == 0) {
    if (!noticeTimer_.isActive()) {
      // Waits only for the rest of the gap: 1200 ms into 5000 leaves 3800.
      noticeTimer_.start(std::chrono::milliseconds(std::max<qint64>(1, gap - noticeRefill_.elapsed())));
    }
    return;
  }
  // A full stock earns nothing, so the gap is counted from this spending and not from earlier idle
  // time.
  if (noticeTokens_ == std::max(1, pacing_.burst)) noticeRefill_.start();
  --noticeTokens_;
  if (send) {
    // Shown already: the same identifier replaces it in place.
    userNotiCenter_->add(pushNotiIdentifier_, name_, lowPowerText_, pid_);
    noticeRenewed_ = false;
  } else {
    userNotiCenter_->removeDelivered(pushNotiIdentifier_);
  }
}

}  // namespace zidi
