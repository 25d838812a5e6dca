// The D-Bus side of desktop notifications (QtDBus, on the connection's thread).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include <vector>

#include "platform/desktop/desktop_notifications.h"

namespace platform::desktop {

// Goes through the text once, so the ampersand of an inserted entity is not escaped again: "1 < 2"
// becomes "1 &lt; 2". Text that already holds entities is escaped a second time, so callers pass
// plain text.
QString EscapeBodyMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\'': out += QLatin1String("&#39;"); break;
      default: out += c;
    }
  }
  return out;
}

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// Milliseconds per call. A first notify can take two calls, GetCapabilities and then Notify, so
// its callback may come as late as about 20 s.
constexpr int kCallTimeoutMs = 10000;

// Sends notifications once the server's capabilities have been asked for, and turns the server's
// two signals into `clicked` and `closed`. Reply watchers are children of this object, so
// callbacks still pending when it is destroyed are not called.
class DBusNotifications final : public DesktopNotifications {
  Q_OBJECT

 public:
  DBusNotifications(const QDBusConnection& connection, QObject* parent)
      : DesktopNotifications(parent), connection_(connection) {
    if (!connection_.isConnected()) return;
    // The slots are named as strings, so their names and parameter types must match both the
    // declarations below and the signals' D-Bus types; a mismatch shows only at run time.
    connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(onActionInvoked(uint, QString)));
    connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(onNotificationClosed(uint, uint)));
  }

  void requestAuthorization(std::function<void(bool granted)> done) override {
    askCapabilities([done = std::move(done)](bool answered) {
      // Granted means just that a server answered; the user is not asked. An empty `done` still
      // fills the remembered capabilities.
      if (done) done(answered);
    });
  }

  void notify(const QString& title, const QString& body, Id replacesId, Shown shown) override {
    if (!connection_.isConnected()) {
      if (shown) shown(std::nullopt, QStringLiteral("no session bus"));
      return;
    }
    // The markup rule needs the server's capabilities: ask once, then send.
    askCapabilities([this, title, body, replacesId, shown = std::move(shown)](bool) {
      // Runs whether or not the server answered. Without an answer bodyMarkup_ is still false, the
      // body goes out as it is, and a failure of Notify itself reaches `shown`.
      auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
      // The cast fixes the D-Bus type of the id as unsigned, and the order is the one Notify
      // expects. The action list holds pairs of key and label, here with an empty label, and -1
      // leaves the display time to the server.
      call << QString::fromLatin1(kNotificationAppName) << static_cast<uint>(replacesId) << QString() << title
           << (bodyMarkup_ ? EscapeBodyMarkup(body) : body)
           << QStringList{QString::fromLatin1(kDefaultAction), QString()} << QVariantMap{} << -1;
      watch(connection_.asyncCall(call, kCallTimeoutMs), [shown](const QDBusMessage& reply) {
        if (!shown) return;
        bool ok = false;
        const uint id = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                            ? reply.arguments().first().toUInt(&ok)
                            : 0;
        // `ok` stays false for an error or an empty reply. A reply carrying 0 fails as well,
        // because 0 stands for "no notification" in replacesId and close.
        if (ok && id != 0) {
          shown(static_cast<Id>(id), QString());
        } else {
          shown(std::nullopt, reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage()
                                                                         : QStringLiteral("no notification id"));
        }
      });
    });
  }

  void close(Id id) override {
    if (!connection_.isConnected() || id == 0) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << static_cast<uint>(id);
    // A server that is not running has nothing to close, so it is not started for this.
    call.setAutoStartService(false);
    connection_.send(call);
  }

 private slots:
  // Ids are not compared with those this object was given, so listeners match them against the ids
  // they got through `shown`.
  void onActionInvoked(uint id, const QString& action) {
    if (action == QLatin1String(kDefaultAction)) emit clicked(id);
  }
  void onNotificationClosed(uint id, uint /*reason*/) { emit closed(id); }

 private:
  void watch(const QDBusPendingCall& pending, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [then = std::move(then)](QDBusPendingCallWatcher* w) {
      w->deleteLater();
      then(w->reply());
    });
  }

  // GetCapabilities once; callers that come while it is asked wait for the same answer. An
  // answer is kept; no answer (no server) is asked again next time.
  void askCapabilities(std::function<void(bool answered)> then) {
    if (capabilitiesKnown_) {
      then(true);
      return;
    }
    if (!connection_.isConnected()) {
      then(false);
      return;
    }
    waiting_.push_back(std::move(then));
    // Only the first caller sends the question. Three notify calls before the answer make one
    // GetCapabilities and then three Notify calls, in the order they came.
    if (waiting_.size() > 1) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    watch(connection_.asyncCall(call, kCallTimeoutMs), [this](const QDBusMessage& reply) {
      const bool answered = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
      if (answered) {
        // Both members are set before the waiting callbacks run, because the one from notify reads
        // bodyMarkup_.
        capabilitiesKnown_ = true;
        bodyMarkup_ = reply.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
      }
      // The list is taken out first because a callback may call askCapabilities again. After a
      // failed question that call must find an empty list, or it would grow the vector being
      // walked and wait for a question nobody sends.
      auto waiting = std::move(waiting_);
      waiting_.clear();
      for (auto& w : waiting) w(answered);
    });
  }

  QDBusConnection connection_;
  bool capabilitiesKnown_ = false;
  // Means something only once capabilitiesKnown_ is true; until then it reads as no markup.
  bool bodyMarkup_ = false;
  std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace

std::unique_ptr<DesktopNotifications> MakeDBusNotifications(const QDBusConnection& connection, QObject* parent) {
  return std::make_unique<DBusNotifications>(connection, parent);
}

std::unique_ptr<DesktopNotifications> MakeSessionNotifications(QObject* parent) {
  return MakeDBusNotifications(QDBusConnection::sessionBus(), parent);
}

}  // namespace platform::desktop

#include "dbus_notifications.moc"
