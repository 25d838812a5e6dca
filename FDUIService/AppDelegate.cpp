/*
 * Connects the application's bus object to Qt signals and makes the start-up choices that depend
 * on other programs. The constructor wires the bus signals, claimSingleInstance takes the name and
 * exports the object other programs call, and openFDMainAppIfNeeded asks the same bus whether the
 * gear application runs. The bus is optional and held as a plain pointer, so it must stay alive
 * while these methods are used.
 */
#include "FDUIService/AppDelegate.h"

#include <QFileInfo>
#include <QProcess>

#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/desktop/single_instance.h"
#include "qyx/logger.h"

namespace fdui {

AppDelegate::AppDelegate(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  // Filled in once, so openFDMainAppIfNeeded can call it without a check. Program and arguments
  // are passed apart, so a folder name with spaces stays whole.
  if (!options_.startDetached) {
    options_.startDetached = [](const QString& program) { return QProcess::startDetached(program, {}); };
  }
  if (options_.bus) {
    connect(options_.bus, &platform::desktop::ApplicationBus::activateRequested, this,
            [this] { emit reopenRequested(); });
    connect(options_.bus, &platform::desktop::ApplicationBus::quitRequested, this, [this] { emit quitRequested(); });
    connect(options_.bus, &platform::desktop::ApplicationBus::unknownActionRequested, this,
            [this](const QString& action) {
              // The name is another program's: only its start goes to the log.
              logger().info("Unknown application action: " + qyx::log::CapValue(action.toStdString()));
            });
  }
}

vesk::shared::VESKLog& AppDelegate::logger() const {
  return options_.logger ? *options_.logger : vesk::shared::VESKLog::shared();
}

AppDelegate::Instance AppDelegate::claimSingleInstance(std::function<void(bool answered)> activated) {
  // Without a bus this start counts as the first, and `activated` is never called.
  if (!options_.bus) return Instance::first;
  platform::desktop::SingleInstanceRequest request;
  request.name = kBundleIdentifier;
  request.path = kApplicationPath;
  // The answer comes later: this start keeps its event loop running until it arrives.
  request.activated = [activated = std::move(activated)](bool answered) {
    if (activated) activated(answered);
  };
  switch (platform::desktop::ClaimSingleInstance(*options_.bus, request)) {
    case platform::desktop::InstanceClaim::first:
      // A failed export is only logged: the name is already ours, so this process still runs as
      // the first instance.
      if (!options_.bus->exportApplication(kApplicationPath)) {
        logger().error(std::string("Failed to serve the application interface at ") + kApplicationPath);
      }
      return Instance::first;
    case platform::desktop::InstanceClaim::noBus:
      logger().error("No session bus: running without the single-instance check");
      return Instance::first;
    case platform::desktop::InstanceClaim::running:
    case platform::desktop::InstanceClaim::stopped:
      break;
  }
  logger().info("FDUIService already runs: showing its window");
  return Instance::alreadyRunning;
}

void AppDelegate::openFDMainAppIfNeeded() {
  if (!options_.bus || !options_.bus->connected()) {
    // Without a bus nothing tells whether it runs; a second copy would be worse than none.
    logger().info("No session bus: Ferrodock Zidi is not started");
    return;
  }
  if (options_.bus->hasOwner(kFdAppBundleId)) return;
  const QString program = options_.executableDir + "/" + kGearApplicationProgram;
  const QFileInfo info(program);
  // A program that is absent or not executable is passed over without a line; only a failed start
  // is logged.
  if (!info.isFile() || !info.isExecutable()) return;
  if (!options_.startDetached(program)) logger().error("Failed to start " + program.toStdString());
}

}  // namespace fdui
