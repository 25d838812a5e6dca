/*
 * Keeps one slot per identifier, in which one notify call at a time awaits its answer. An add
 * sends at once or, while a call is under way, parks its content in the slot. The answer records
 * the server's id, then sends the parked content or carries out a postponed removal. A second map
 * leads from server id to product id, because a click brings only the server's id.
 */
#include "zidi/UserNotificationCenter.h"

#include "SharedLibrary/Logger/VESKLog.h"

namespace zidi {

UserNotificationCenter::UserNotificationCenter(platform::desktop::DesktopNotifications& notifications,
                                               vesk::shared::VESKLog* logger, QObject* parent)
    : QObject(parent), notifications_(notifications), logger_(logger) {
  connect(&notifications_, &platform::desktop::DesktopNotifications::clicked, this, [this](uint id) {
    const auto found = pidOfId_.find(id);
    if (found != pidOfId_.end()) emit openDevicePageRequested(found->second);
  });
  connect(&notifications_, &platform::desktop::DesktopNotifications::closed, this, [this](uint id) {
    // Gone from the screen (dismissed, expired): a later add under its identifier is a new one.
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      // A slot with a call in flight stays, since `shown` needs it to take the answer.
      if (it->second.id == id && !it->second.inFlight) {
        slots_.erase(it);
        break;
      }
    }
    forget(id);
  });
}

vesk::shared::VESKLog& UserNotificationCenter::logger() const {
  return logger_ ? *logger_ : vesk::shared::VESKLog::shared();
}

bool UserNotificationCenter::isOpenablePid(const QString& pid) {
  // Five digits at most keep toInt from overflowing; "65536" passes this and the digit test and
  // fails only at the final limit.
  if (pid.isEmpty() || pid.size() > 5) return false;
  for (const QChar c : pid) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return pid.toInt() <= 65535;
}

std::optional<UserNotificationCenter::Id> UserNotificationCenter::idOf(const QString& identifier) const {
  const auto found = slots_.find(identifier);
  return found == slots_.end() ? std::nullopt : found->second.id;
}

void UserNotificationCenter::add(const QString& identifier, const QString& title, const QString& body,
                                 const QString& openDevicePagePid) {
  auto& slot = slots_[identifier];
  Content content{title, body, openDevicePagePid};
  if (slot.inFlight) {
    // The id to replace is not known yet: show this once the server has answered.
    slot.next = std::move(content);
    // The newest request wins: an add that follows a postponed removal cancels it.
    slot.removeWhenAnswered = false;
    return;
  }
  send(identifier, std::move(content));
}

void UserNotificationCenter::send(const QString& identifier, Content content) {
  auto& slot = slots_[identifier];
  slot.inFlight = true;
  QPointer<UserNotificationCenter> self(this);
  const Content sent = content;
  notifications_.notify(content.title, content.body, slot.id.value_or(0),
                        [self, identifier, sent](std::optional<Id> id, const QString& error) {
                          if (self) self->shown(identifier, sent, id, error);
                        });
}

void UserNotificationCenter::shown(const QString& identifier, const Content& content, std::optional<Id> id,
                                   const QString& error) {
  const auto found = slots_.find(identifier);
  if (found == slots_.end()) return;
  auto& slot = found->second;
  slot.inFlight = false;
  if (id) {
    // The server may answer with another id than the one to be replaced; the old id's product
    // entry would otherwise linger.
    if (slot.id && *slot.id != *id) forget(*slot.id);
    slot.id = id;
    if (isOpenablePid(content.pid)) {
      pidOfId_[*id] = content.pid;
    } else {
      pidOfId_.erase(*id);
    }
    logger().info("Notification scheduled immediately.");
  } else {
    logger().error("Error scheduling notification: " + error.toStdString());
  }
  if (slot.next) {
    // Taken out and cleared before sending, or the next answer would send the same content again.
    Content next = std::move(*slot.next);
    slot.next.reset();
    send(identifier, std::move(next));
    return;
  }
  if (slot.removeWhenAnswered) {
    // inFlight is false by now, so this closes the notification instead of postponing the removal
    // again.
    removeDelivered(identifier);
  } else if (!slot.id) {
    slots_.erase(found);
  }
}

void UserNotificationCenter::removeDelivered(const QString& identifier) {
  const auto found = slots_.find(identifier);
  if (found == slots_.end()) return;
  auto& slot = found->second;
  if (slot.inFlight) {
    // The id to close may not be known yet, so the removal waits for the answer; parked content is
    // dropped because it was asked for before the removal.
    slot.next.reset();
    slot.removeWhenAnswered = true;
    return;
  }
  if (slot.id) {
    notifications_.close(*slot.id);
    forget(*slot.id);
  }
  slots_.erase(found);
}

void UserNotificationCenter::forget(Id id) { pidOfId_.erase(id); }

}  // namespace zidi
