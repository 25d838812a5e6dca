#pragma once
// The application's user notifications by identifier, over the desktop notification server
// (platform/desktop): a notification added under an identifier that is still shown replaces it
// in place (the server's replaces_id), a removal closes it, and a click on a notification that
// carries a product id asks for that device's page. Lives on the Qt main thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <optional>

#include "platform/desktop/desktop_notifications.h"

namespace vesk::shared {
class VESKLog;
}

namespace zidi {

class UserNotificationCenter final : public QObject {
  Q_OBJECT

 public:
  using Id = platform::desktop::DesktopNotifications::Id;

  // `notifications` must outlive this object; `logger` null: VESKLog::shared().
  explicit UserNotificationCenter(platform::desktop::DesktopNotifications& notifications,
                                  vesk::shared::VESKLog* logger = nullptr, QObject* parent = nullptr);

  // Shows title and body under `identifier`. `openDevicePagePid` travels with it (the
  // "kOpenDevicePagePid" of the notification): a click asks for that page when it is a decimal
  // product id (1 to 5 digits, at most 65535). Logs "Notification scheduled immediately." once
  // the server showed it, or "Error scheduling notification: <reason>".
  void add(const QString& identifier, const QString& title, const QString& body, const QString& openDevicePagePid);
  // Closes the notification shown under `identifier` (also one whose showing is still under way).
  void removeDelivered(const QString& identifier);

  // The server's id of the notification shown under `identifier`.
  std::optional<Id> idOf(const QString& identifier) const;
  // Whether anything is shown or being shown under `identifier`.
  bool has(const QString& identifier) const { return slots_.count(identifier) != 0; }

  // A product id the click handler may act on.
  static bool isOpenablePid(const QString& pid);

 signals:
  // The user clicked a notification that carries an openable product id.
  void openDevicePageRequested(const QString& pid);

 private:
  struct Content {
    QString title;
    QString body;
    QString pid;
  };
  struct Slot {
    std::optional<Id> id;              // shown under this id
    bool inFlight = false;             // a Notify awaits its answer
    std::optional<Content> next;       // the latest content asked for meanwhile
    bool removeWhenAnswered = false;
  };

  void send(const QString& identifier, Content content);
  void shown(const QString& identifier, const Content& content, std::optional<Id> id, const QString& error);
  void forget(Id id);
  vesk::shared::VESKLog& logger() const;

  platform::desktop::DesktopNotifications& notifications_;
  vesk::shared::VESKLog* logger_;
  std::map<QString, Slot> slots_;
  std::map<Id, QString> pidOfId_;  // shown notifications that carry an openable pid
};

}  // namespace zidi
