// The D-Bus side of the application bus (QtDBus on the connection's thread, the Qt main thread).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QTimer>

#include "platform/desktop/application_bus.h"

namespace platform::desktop {
namespace {

// Milliseconds for one asynchronous call. The blocking questions in ownName and hasOwner go
// through QDBusConnectionInterface and do not use it.
constexpr int kCallTimeoutMs = 5000;
constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kBusInterface[] = "org.freedesktop.DBus";

// The exported object: Activate, ActivateAction and Open of org.freedesktop.Application. Each
// returns at once; the owner hears of the call through its signals on this thread.
class ApplicationAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  // The adaptor becomes a child of the exported object, which is itself a child of the bus, so
  // bus_ is not owned here.
  ApplicationAdaptor(QObject* exported, ApplicationBus* bus) : QDBusAbstractAdaptor(exported), bus_(bus) {}

 public slots:
  void Activate(const QVariantMap& platformData) { emit bus_->activateRequested(platformData); }
  void ActivateAction(const QString& action, const QVariantList& /*parameter*/, const QVariantMap& /*platformData*/) {
    if (action == QLatin1String(kQuitAction)) {
      emit bus_->quitRequested();
    } else {
      // The caller still gets an ordinary empty reply for an unknown action; only the owner of the
      // bus object learns of it, through the signal.
      emit bus_->unknownActionRequested(action);
    }
  }
  // Our applications open no documents: an Open brings the application forward like Activate.
  void Open(const QStringList& /*uris*/, const QVariantMap& platformData) { emit bus_->activateRequested(platformData); }

 private:
  ApplicationBus* bus_;
};

// Combines two ways of talking to the bus: ownName and hasOwner block until the daemon answers,
// while activate, quit, waitForOwner and terminate return at once and report through a callback.
// Reply watchers and service watchers are children of this object, so destroying it drops the
// callbacks still pending without calling them. Without a connection the callbacks are called
// before the method returns, so callers must be ready for both orders.
class DBusApplicationBus final : public ApplicationBus {
  Q_OBJECT

 public:
  DBusApplicationBus(const QDBusConnection& connection, QObject* parent)
      : ApplicationBus(parent), connection_(connection) {}

  ~DBusApplicationBus() override {
    // Done before QObject deletes the exported children, whose adaptors point back to this bus.
    for (const auto& path : exportedPaths_) connection_.unregisterObject(path);
  }

  bool connected() const override { return connection_.isConnected(); }

  NameOwnership ownName(const QString& name) override {
    if (!connected()) return NameOwnership::noBus;
    // With DontQueueService a second instance hears "taken" at once instead of waiting in line for
    // the name, and DontAllowReplacement keeps a later one from taking it over.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = connection_.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    // A question that failed counts as no bus, so "taken" is reported only when the daemon really
    // answered.
    if (!reply.isValid()) return NameOwnership::noBus;
    return reply.value() == QDBusConnectionInterface::ServiceRegistered ? NameOwnership::owned : NameOwnership::taken;
  }

  bool exportApplication(const QString& path) override {
    if (!connected()) return false;
    auto* exported = new QObject(this);
    new ApplicationAdaptor(exported, this);
    // ExportAdaptors puts only the adaptor's interface on the bus, not the plain QObject's own
    // members. On failure, deleting the object takes the adaptor with it, and the path is not
    // remembered.
    if (!connection_.registerObject(path, exported, QDBusConnection::ExportAdaptors)) {
      delete exported;
      return false;
    }
    exportedPaths_.push_back(path);
    return true;
  }

  bool hasOwner(const QString& name) override {
    if (!connected()) return false;
    const QDBusReply<bool> reply = connection_.interface()->isServiceRegistered(name);
    // False covers three cases: no connection, a failed question and a name without an owner.
    return reply.isValid() && reply.value();
  }

  void activate(const QString& name, const QString& path, Done done) override {
    auto call = QDBusMessage::createMethodCall(name, path, kApplicationInterface, QStringLiteral("Activate"));
    call << QVariantMap{};
    send(call, std::move(done));
  }

  void quit(const QString& name, const QString& path, Done done) override {
    auto call = QDBusMessage::createMethodCall(name, path, kApplicationInterface, QStringLiteral("ActivateAction"));
    // The arguments have to match the ActivateAction slot in number and type (string, variant
    // list, variant map), so the empty ones are sent too.
    call << QString::fromLatin1(kQuitAction) << QVariantList{} << QVariantMap{};
    send(call, std::move(done));
  }

  void waitForOwner(const QString& name, std::chrono::milliseconds limit, Done done) override {
    waitFor(name, true, limit, std::move(done));
  }

  // Works in stages: ask the application to quit, wait up to `grace` for its name to lose its
  // owner, then send SIGTERM. With a grace of 3000 ms, an owner that leaves after 1 s gives `gone`
  // and no signal is sent. A name without an owner also gives `gone`, as soon as the daemon says
  // so. `signalled` means that the signal was sent, not that the process has ended.
  void terminate(const QString& name, const QString& path, std::function<void(TerminateOutcome)> done,
                 std::chrono::milliseconds grace) override {
    // Checks for an empty callback once, so the later stages can copy and call `finish` freely.
    auto finish = [done = std::move(done)](TerminateOutcome outcome) {
      if (done) done(outcome);
    };
    if (!connected()) {
      finish(TerminateOutcome::noBus);
      return;
    }
    // Sent before the wait begins; an owner that leaves before the watcher exists is still noticed
    // by the NameHasOwner question in waitFor.
    quit(name, path, {});
    waitFor(name, false, grace, [this, name, finish](bool gone) {
      if (gone) {
        finish(TerminateOutcome::gone);
      } else {
        signalOwner(name, finish);
      }
    });
  }

 private:
  // A call whose answer only `done` hears (errors included); nothing waits for it.
  void send(QDBusMessage call, Done done) {
    if (!connected()) {
      if (done) done(false);
      return;
    }
    if (!done) {
      // The quit from terminate comes this way: with auto-start on, asking an application that is
      // not running to quit could start it.
      call.setAutoStartService(false);
      connection_.send(call);
      return;
    }
    // Errors and timeouts arrive as an ErrorMessage, so `done` hears true only for a real method
    // reply.
    watch(connection_.asyncCall(call, kCallTimeoutMs),
          [done = std::move(done)](const QDBusMessage& reply) { done(reply.type() == QDBusMessage::ReplyMessage); });
  }

  void watch(const QDBusPendingCall& pending, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [then = std::move(then)](QDBusPendingCallWatcher* w) {
      // The watcher is the sender of this signal, so it is only scheduled for deletion and its
      // reply can still be read below.
      w->deleteLater();
      then(w->reply());
    });
  }

  QDBusMessage busCall(const char* member, const QString& name) {
    auto call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface, QString::fromLatin1(member));
    call << name;
    return call;
  }

  // Calls done(true) once `name` has (wantOwner) or has not (!wantOwner) an owner, done(false)
  // when `limit` passes first. The watcher is set up before the first question to the bus
  // daemon, which answers in order, so no change between the two is missed.
  void waitFor(const QString& name, bool wantOwner, std::chrono::milliseconds limit, Done done) {
    if (!connected()) {
      done(false);
      return;
    }
    // Three events may end a wait: the watcher's signal, the timer and the NameHasOwner answer.
    // They share this object so that the first one decides and the others find `done` empty. It
    // holds the watcher only through a QPointer, so the lambdas that own it form no ownership
    // cycle.
    struct Wait {
      Done done;
      QPointer<QDBusServiceWatcher> watcher;
      void finish(bool ok) {
        if (!done) return;
        // `done` is emptied before the call, so an event that arrives while the callback runs
        // cannot answer a second time.
        auto call = std::move(done);
        done = nullptr;
        if (watcher) watcher->deleteLater();
        call(ok);
      }
    };
    auto wait = std::make_shared<Wait>();
    wait->done = std::move(done);
    auto* watcher = new QDBusServiceWatcher(
        name, connection_,
        wantOwner ? QDBusServiceWatcher::WatchForRegistration : QDBusServiceWatcher::WatchForUnregistration, this);
    wait->watcher = watcher;
    connect(watcher, wantOwner ? &QDBusServiceWatcher::serviceRegistered : &QDBusServiceWatcher::serviceUnregistered,
            watcher, [wait] { wait->finish(true); });
    // A child of the watcher, so deleting the watcher stops the timer as well.
    auto* timer = new QTimer(watcher);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, watcher, [wait] { wait->finish(false); });
    timer->start(limit);
    watch(connection_.asyncCall(busCall("NameHasOwner", name), kCallTimeoutMs), [wait, wantOwner](const QDBusMessage& reply) {
      // A failed question decides nothing; the watcher or the time limit still ends the wait.
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
      // An answer that differs from the wish is ignored too: when waiting for an owner and told
      // there is none, the registration signal has to bring the result.
      if (reply.arguments().first().toBool() == wantOwner) wait->finish(true);
    });
  }

  // SIGTERM to the process that owns `name`, when it runs as this user. The user and the process
  // come from one answer of the bus daemon (GetConnectionCredentials), so they belong together.
  void signalOwner(const QString& name, std::function<void(TerminateOutcome)> finish) {
    watch(connection_.asyncCall(busCall("GetConnectionCredentials", name), kCallTimeoutMs),
          [finish](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
              finish(TerminateOutcome::refused);
              return;
            }
            // A map inside a D-Bus reply arrives as a QDBusArgument, which qdbus_cast unpacks.
            const QVariantMap credentials = qdbus_cast<QVariantMap>(reply.arguments().first());
            bool uidOk = false, pidOk = false;
            const uint uid = credentials.value(QStringLiteral("UnixUserID")).toUInt(&uidOk);
            const uint pid = credentials.value(QStringLiteral("ProcessID")).toUInt(&pidOk);
            // The conditions run from left to right and kill comes last, so a new check belongs
            // before it. A missing credential leaves its flag false and refuses. For kill, pid 0
            // would mean the caller's whole process group and pid 1 is init; the own pid is
            // excluded so that the program does not end itself.
            if (!uidOk || !pidOk || uid != ::getuid() || pid <= 1 || static_cast<pid_t>(pid) == ::getpid() ||
                ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
              finish(TerminateOutcome::refused);
              return;
            }
            finish(TerminateOutcome::signalled);
          });
  }

  QDBusConnection connection_;
  // Only paths whose registration succeeded, for the destructor.
  std::vector<QString> exportedPaths_;
};

}  // namespace

std::unique_ptr<ApplicationBus> MakeDBusApplicationBus(const QDBusConnection& connection, QObject* parent) {
  return std::make_unique<DBusApplicationBus>(connection, parent);
}

// Without a session bus this still returns an object; its connection is disconnected, so its
// methods answer with noBus or false.
std::unique_ptr<ApplicationBus> MakeSessionApplicationBus(QObject* parent) {
  return MakeDBusApplicationBus(QDBusConnection::sessionBus(), parent);
}

}  // namespace platform::desktop

#include "dbus_application_bus.moc"
