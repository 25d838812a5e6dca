#pragma once
// How the desktop applications meet on the D-Bus session bus: each owns a well-known name equal
// to its bundle id and exports org.freedesktop.Application (Activate, ActivateAction, Open) on a
// fixed path; "running" means the name has an owner, "activate" and "quit" are calls of that
// interface, "terminate" is a quit followed by SIGTERM to the owner when it has not gone in time.
//
// One ApplicationBus lives on the Qt main thread. Every call returns at once: answers arrive later
// through the callbacks and signals, on that thread. Without a session bus every call answers
// "no bus" (false, nothing) and the signals never fire.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

class QDBusConnection;

namespace platform::desktop {

inline constexpr char kApplicationInterface[] = "org.freedesktop.Application";
// The action name that asks an application for an orderly quit.
inline constexpr char kQuitAction[] = "quit";
// How long "terminate" waits for an application to leave after asking it to quit.
inline constexpr std::chrono::milliseconds kTerminateGrace{5000};

enum class NameOwnership {
  owned,  // this connection is now the owner
  taken,  // another connection owns it (we did not queue)
  noBus,  // no session bus, or the bus refused the request
};

// What terminate() ended with.
enum class TerminateOutcome {
  gone,       // the name lost its owner (or had none) within the grace time
  signalled,  // still owned after the grace time: SIGTERM went to the owner's process
  refused,    // still owned, but its process is not ours (another user) or its pid is unknown
  noBus,
};

class ApplicationBus : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(bool)>;

  explicit ApplicationBus(QObject* parent = nullptr) : QObject(parent) {}
  ~ApplicationBus() override = default;

  // Whether a session bus is there.
  virtual bool connected() const = 0;

  // Serving side. ownName asks for `name` without queueing behind an owner and without allowing
  // replacement; it waits for the bus daemon's answer (called once, at start). exportApplication
  // serves org.freedesktop.Application at `path`; false when the path is taken or there is no bus.
  virtual NameOwnership ownName(const QString& name) = 0;
  virtual bool exportApplication(const QString& path) = 0;

  // Client side, towards another application's `name` and object `path`.
  // Whether `name` has an owner now (asks the bus daemon; false without a bus).
  virtual bool hasOwner(const QString& name) = 0;
  // Activate(a{sv} {}) on the other application. `done` (optional) hears whether it answered.
  virtual void activate(const QString& name, const QString& path, Done done = {}) = 0;
  // ActivateAction("quit", [], {}); nothing waits for it. `done` (optional) hears whether it
  // answered.
  virtual void quit(const QString& name, const QString& path, Done done = {}) = 0;
  // Calls `done(true)` once `name` has an owner (at once when it has one), `done(false)` when
  // `limit` passes first or there is no bus. Exactly one call.
  virtual void waitForOwner(const QString& name, std::chrono::milliseconds limit, Done done) = 0;
  // quit(), then, when `name` still has an owner after `grace`, SIGTERM to the owner's process
  // (GetConnectionUnixProcessID) when that process runs as this user. `done` hears the outcome.
  virtual void terminate(const QString& name, const QString& path,
                         std::function<void(TerminateOutcome)> done = {},
                         std::chrono::milliseconds grace = kTerminateGrace) = 0;

 signals:
  // Another program called Activate (or Open) on our exported object: show and raise the window.
  void activateRequested(const QVariantMap& platformData);
  // ActivateAction("quit"): an orderly quit.
  void quitRequested();
  // Any other action name: nothing of ours answers it; told for logging.
  void unknownActionRequested(const QString& action);
};

// The real side on `connection` (a bus connection made on this thread; a disconnected one means
// no bus).
std::unique_ptr<ApplicationBus> MakeDBusApplicationBus(const QDBusConnection& connection, QObject* parent = nullptr);
// The real side on the process's session bus connection.
std::unique_ptr<ApplicationBus> MakeSessionApplicationBus(QObject* parent = nullptr);

}  // namespace platform::desktop
