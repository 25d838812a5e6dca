#pragma once
// User notifications through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). Every call returns at once; answers arrive later on the Qt main thread. With
// no server (or no bus) nothing is shown and nothing blocks.
//
// Each notification is sent as
//   Notify("Ferrodock Zidi", replaces_id, "", title, body, ["default", ""], {}, -1)
// with the body markup-escaped when the server lists "body-markup" among its capabilities; a
// click is ActionInvoked(id, "default").
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QDBusConnection;

namespace platform::desktop {

inline constexpr char kNotificationAppName[] = "Ferrodock Zidi";
inline constexpr char kDefaultAction[] = "default";

// Text for a server that reads markup in bodies: & < > " ' become entities.
QString EscapeBodyMarkup(const QString& text);

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  using Id = std::uint32_t;
  // The server's id for the notification, or nothing when it was not shown.
  using Shown = std::function<void(std::optional<Id> id, const QString& error)>;

  explicit DesktopNotifications(QObject* parent = nullptr) : QObject(parent) {}
  ~DesktopNotifications() override = default;

  // Asks the server for its capabilities: granted when it answers (then remembered for the
  // markup rule), not granted when there is none.
  virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
  // Shows a notification, replacing the one with `replacesId` when that is not 0.
  virtual void notify(const QString& title, const QString& body, Id replacesId = 0, Shown shown = {}) = 0;
  // Removes a shown notification (a no-op for an id the server no longer shows).
  virtual void close(Id id) = 0;

 signals:
  // The user clicked the notification (its default action).
  void clicked(uint id);
  // The server closed the notification (expired, dismissed, closed by a call).
  void closed(uint id);
};

// The real side on `connection` (made on this thread; a disconnected one means no bus).
std::unique_ptr<DesktopNotifications> MakeDBusNotifications(const QDBusConnection& connection,
                                                            QObject* parent = nullptr);
// The real side on the process's session bus connection.
std::unique_ptr<DesktopNotifications> MakeSessionNotifications(QObject* parent = nullptr);

}  // namespace platform::desktop
