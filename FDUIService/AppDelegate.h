#pragma once
// AppDelegate: FDUIService's start-up decisions that meet other programs. One instance per user
// session (the well-known bus name com.vesk.fdgearmac.ui; a second start activates the first and
// leaves), org.freedesktop.Application served at /com/vesk/fdgearmac/ui (Activate brings the
// window back, ActivateAction("quit") quits), and the gear application Ferrodock Zidi started
// from our own folder when its name has no owner. Main thread only.
#include <functional>

#include <QObject>
#include <QString>

#include "platform/desktop/application_bus.h"

namespace vesk::shared {
class VESKLog;
}

namespace fdui {

inline constexpr const char* kApplicationPath = "/com/vesk/fdgearmac/ui";
// The application name (Qt files the program's caches under it).
inline constexpr const char* kApplicationName = "FDUIService";
inline constexpr const char* kGearApplicationProgram = "ferrodock-zidi";

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  struct Options {
    platform::desktop::ApplicationBus* bus = nullptr;
    // The folder of our own executable, where the gear application's program sits beside us.
    QString executableDir;
    // Starts a program with no arguments and without waiting for it (argv, no shell); whether it
    // started. QProcess::startDetached when empty.
    std::function<bool(const QString& program)> startDetached;
    vesk::shared::VESKLog* logger = nullptr;  // VESKLog::shared() when null
  };

  enum class Instance {
    first,          // we own the name (or there is no bus): run
    alreadyRunning  // another instance owns it: it was asked to show its window; leave
  };

  explicit AppDelegate(Options options, QObject* parent = nullptr);

  // Takes the well-known name and serves the application interface. When another instance holds
  // the name, calls Activate on it and answers alreadyRunning; `activated` hears once whether
  // that instance answered.
  Instance claimSingleInstance(std::function<void(bool answered)> activated = {});

  // Starts Ferrodock Zidi when its bus name has no owner and its program is beside ours.
  void openFDMainAppIfNeeded();

 signals:
  // Another program asked for our window (a second start, the gear menu).
  void reopenRequested();
  // ActivateAction("quit").
  void quitRequested();

 private:
  vesk::shared::VESKLog& logger() const;
  Options options_;
};

}  // namespace fdui
