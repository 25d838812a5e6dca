// Ferrodock Zidi: the tray application. One instance per user; it holds the device service back
// until the licence is accepted and the three permissions are granted, then keeps the service
// running in-process, hosts the hardware monitor and registers itself to start at login.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zidi/AppDelegate.h"
#include "zidi/FrameworkController.h"
#include "zidi/HardwareInfo/HardwareMonitor.h"
#include "zidi/Menu/BatteryWindow.h"
#include "zidi/Menu/WindowAssets.h"
#include "zidi/Model/DevicePower.h"
#include "zidi/Model/DevicePowerManager.h"
#include "zidi/ProgramUninstallHost.h"
#include "zidi/ServiceLoop.h"
#include "zidi/SettingsDefaults.h"
#include "zidi/SystemSources.h"
#include "zidi/Uninstall.h"
#include "zidi/UserNotificationCenter.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/Model/FDPermission.h"
#include "platform/desktop/appearance.h"
#include "platform/desktop/application_bus.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/command_line.h"
#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/display.h"
#include "platform/desktop/launcher.h"
#include "platform/desktop/quit_on_stop_signals.h"
#include "platform/desktop/single_instance.h"
#include "platform/desktop/translations.h"
#include "platform/desktop/wake.h"
#include "platform/process/runner.h"
#include "qyx-service/startup.h"
#include "qyx/clock.h"
#include "qyx/config.h"
#include "qyx/stop_signals.h"

namespace {

using vesk::shared::VESKLog;

// How long a relaunched process waits for the one before it to give up the application's name.
constexpr std::chrono::milliseconds kNameWait{10000};

platform::desktop::ProgramCommandLine CommandLine() {
  return {QStringLiteral("ferrodock-zidi"),
          QStringLiteral("Ferrodock Zidi, the tray application of the device service."),
          QStringLiteral(QYX_APP_VERSION),
          {{QString::fromLatin1(zidi::kAgentArg).mid(2), QStringLiteral("Started at login: the UI host is not opened.")},
           {QString::fromLatin1(zidi::kRestartArg).mid(2),
            QStringLiteral("Started by a relaunch: waits for the instance before it to end.")}}};
}

// The tray icon: its picture and tooltip, a click toggles the battery window (a second click soon
// after the first arrives as a double click: it toggles the window too), shown while the delegate
// says so.
void SetUpTrayIcon(QSystemTrayIcon& tray, zidi::AppDelegate& delegate) {
  tray.setToolTip(zidi::kAppName);
  QObject::connect(&tray, &QSystemTrayIcon::activated, &delegate, [&delegate](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit delegate.showMenuWindow();
  });
  QObject::connect(&delegate, &zidi::AppDelegate::trayIconVisibleChanged, &tray, [&tray](bool visible) {
    if (visible && !QSystemTrayIcon::isSystemTrayAvailable()) {
      VESKLog::shared().error("No system tray on this desktop: Ferrodock Zidi stays reachable by starting it again");
    }
    tray.setVisible(visible);
  });
}

// The orderly end of everything the launch and the gate started. The end of the event loop and a
// lost display run all of it on the main thread; the uninstall runs its steps in its own order.
class OrderlyEnd {
 public:
  struct Parts {
    zidi::AppDelegate& delegate;
    std::unique_ptr<zidi::FrameworkController>& framework;
    std::unique_ptr<zidi::HardwareMonitor>& hardware;
    zidi::ServiceLoop& serviceLoop;
    zidi::SettingsDefaults& defaults;
    std::function<void()> quietDesktop;  // the tray icon hidden, the sleep watch ended
  };
  explicit OrderlyEnd(Parts parts) : parts_(std::move(parts)) {}

  // The hub hears 1001 (going away); the framework runs on.
  void stopHub() {
    if (parts_.framework) parts_.framework->stop();
  }
  // Nothing new reaches the delegate. QSettings belongs to the main thread: its last write happens
  // there, once the hardware monitor (which stores through it) has stopped.
  void stopGateAndMonitor() {
    parts_.delegate.applicationWillTerminate();
    parts_.hardware.reset();
    parts_.defaults.sync();
  }
  // The service's devices announced gone and its exit line written; a config.json write still
  // running elsewhere finishes.
  void stopService() {
    parts_.serviceLoop.stop();
    qyx::config::StopWrites();
  }
  void all() {
    stopGateAndMonitor();
    stopHub();
    parts_.framework.reset();
    if (parts_.quietDesktop) parts_.quietDesktop();
    stopService();
    VESKLog::flush();
  }

 private:
  Parts parts_;
};

}  // namespace

int main(int argc, char** argv) {
  // The delayed relaunch's child: it only waits and execs.
  if (auto status = platform::desktop::RunDelayedExecIfAsked(argc, argv)) return *status;
  // --help and the like answer before anything starts.
  if (auto status = platform::desktop::AnswerCommandLine(CommandLine(), argc, argv)) return *status;

  // SIGTERM and SIGINT reach the event loop; blocked before the first thread starts, so every
  // thread inherits the mask and none is interrupted.
  qyx::StopSignals stopSignals;
  // The log goes to standard output (a journal or a file): one line at a time, not at exit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::shared::SetApplicationIdentifier(zidi::kAppId);

  std::optional<platform::desktop::DisplayOpening> displayOpening(std::in_place, "ferrodock-zidi");
  QApplication app(argc, argv);
  displayOpening.reset();
  app.setApplicationName(zidi::kAppName);
  app.setOrganizationDomain("vesk.com");
  app.setQuitOnLastWindowClosed(false);
  const platform::desktop::Translations texts(QStringLiteral("zidi"), platform::desktop::PreferredLanguage());
  const auto stopSignalsNotifier = platform::desktop::QuitOnStopSignals(stopSignals, app);

  auto ownExecutable = platform::desktop::OwnExecutable();
  if (!ownExecutable) {
    VESKLog::shared().error("Cannot find the program's own path: " + ownExecutable.error());
    VESKLog::flush();
    return 1;
  }
  const QPixmap appIconPicture(zidi::appIconPath());
  if (appIconPicture.isNull()) {
    VESKLog::shared().error("The AppIcon resource is missing");
    VESKLog::flush();
    return 1;
  }

  const bool agent = std::find(args.begin(), args.end(), zidi::kAgentArg) != args.end();
  const bool restart = std::find(args.begin(), args.end(), zidi::kRestartArg) != args.end();
  auto applicationBus = platform::desktop::MakeSessionApplicationBus();
  // One process per user: a later plain start brings the running one forward and leaves; a start
  // at login (--agent) leaves quietly; a relaunch (--restart) waits for its predecessor to let go.
  platform::desktop::SingleInstanceRequest instance;
  instance.name = zidi::kAppId;
  instance.path = zidi::kAppPath;
  instance.activateRunning = !agent && !restart;
  if (restart) instance.nameWait = kNameWait;
  instance.stopRequested = [&stopSignals] { return stopSignals.take().has_value(); };
  switch (platform::desktop::ClaimSingleInstance(*applicationBus, instance)) {
    case platform::desktop::InstanceClaim::first:
      break;
    case platform::desktop::InstanceClaim::noBus:
      VESKLog::shared().error("No session bus: the single-instance check is skipped");
      break;
    case platform::desktop::InstanceClaim::running:
      if (agent || restart) VESKLog::shared().info("Ferrodock Zidi already runs; this start ends");
      [[fallthrough]];
    case platform::desktop::InstanceClaim::stopped:
      VESKLog::flush();
      return 0;
  }

  platform::desktop::UseDarkAppearance(app);

  auto settingsPath = zidi::SettingsPath(zidi::kAppId);
  if (!settingsPath) {
    VESKLog::shared().error("No settings folder: " + settingsPath.error());
    VESKLog::flush();
    return 1;
  }
  zidi::SettingsDefaults defaults(*settingsPath);
  zidi::Store store(defaults);
  platform::notify::Center* center = vesk::shared::DefaultDistributedCenter();
  if (!center) VESKLog::shared().error("No session bus: the other programs cannot reach Ferrodock Zidi");

  auto runner = platform::process::SystemRunner();
  auto launcher = platform::desktop::MakeLauncher(runner, *ownExecutable);
  auto autostart = platform::desktop::MakeXdgAutostart(std::string(zidi::kAppId) + ".agent", zidi::kAppName);
  auto wake = platform::desktop::MakeLogindWakeSource();
  const auto probe = zidi::MakeSystemPermissionProbe();

  zidi::ServiceLoop serviceLoop({[] { return StartService(); }, [] { qyx::StopService(); }},
                                qyx::utils::SystemClock());
  std::unique_ptr<zidi::HardwareMonitor> hardware;

  // User notifications by identifier (toasts, low battery); a click opens the device's page.
  auto notifications = platform::desktop::MakeSessionNotifications();
  zidi::UserNotificationCenter notificationCenter(*notifications);
  // The battery records, refreshed when devices come and go and fed by the hub.
  zidi::DevicePowerManager::Options powerOptions;
  powerOptions.notifications = &notificationCenter;
  powerOptions.lowPowerText = qtTrId(zidi::kPowerLowKey);
  zidi::DevicePowerManager powerManager(powerOptions);
  // The hub client, made when the gate opens.
  std::unique_ptr<zidi::FrameworkController> framework;

  zidi::AppDelegate::Seams seams;
  seams.center = center;
  seams.store = &store;
  seams.wake = wake.get();
  seams.autostart = autostart.get();
  seams.launcher = launcher.get();
  seams.probe = [&probe] { return vesk::shared::FDPermission::of(probe.check()); };
  seams.ownExecutable = *ownExecutable;
  seams.desktop.initHardwareInfo = [&] {
    if (hardware || !center) return;
    hardware = std::make_unique<zidi::HardwareMonitor>(zidi::HardwareRoot(), center, &store);
    if (auto status = hardware->publisher.initialize(); !status) {
      VESKLog::shared().error("The hardware monitor cannot observe: " + status.error());
    }
  };
  seams.desktop.startServiceLoop = [&serviceLoop] { serviceLoop.start(); };
  zidi::AppDelegate* delegatePointer = nullptr;
  seams.desktop.startFramework = [&framework, &powerManager, &delegatePointer] {
    if (framework) return;
    zidi::FrameworkController::Options options;
    options.deivcePowerManager = &powerManager;
    framework = std::make_unique<zidi::FrameworkController>(options);
    if (delegatePointer) {
      QObject::connect(framework.get(), &zidi::FrameworkController::showMenuWindowRequested, delegatePointer,
                       &zidi::AppDelegate::showMenuWindow);
    }
    framework->startFramework();
  };
  seams.desktop.terminate = [&app](int status) { app.exit(status); };
  seams.desktop.hasOwner = [&applicationBus](const std::string& name) {
    return applicationBus->hasOwner(QString::fromStdString(name));
  };
  seams.desktop.activate = [&applicationBus](const std::string& name, const std::string& path) {
    applicationBus->activate(QString::fromStdString(name), QString::fromStdString(path));
  };
  seams.desktop.waitForOwner = [&applicationBus](const std::string& name, std::chrono::milliseconds limit,
                                                 std::function<void(bool)> done) {
    applicationBus->waitForOwner(QString::fromStdString(name), limit, std::move(done));
  };
  seams.desktop.addNotification = [&notificationCenter](const std::string& identifier, const std::string& title,
                                                         const std::string& body, const std::string& pid) {
    notificationCenter.add(QString::fromStdString(identifier), QString::fromStdString(title),
                           QString::fromStdString(body), QString::fromStdString(pid));
  };
  seams.desktop.removeNotification = [&notificationCenter](const std::string& identifier) {
    notificationCenter.removeDelivered(QString::fromStdString(identifier));
  };
  seams.desktop.reloadDevices = [&powerManager] { powerManager.reloadDevices(); };
  seams.desktop.requestAuthorization = [&notifications](std::function<void(bool)> answer) {
    notifications->requestAuthorization(std::move(answer));
  };

  zidi::AppDelegate delegate(std::move(seams));
  delegatePointer = &delegate;
  QObject::connect(&notificationCenter, &zidi::UserNotificationCenter::openDevicePageRequested, &delegate,
                   [&delegate](const QString& pid) { delegate.openDevicePage(pid.toStdString()); });
  // Activate of this application is the platform's reopen; the quit action an orderly quit.
  QObject::connect(applicationBus.get(), &platform::desktop::ApplicationBus::activateRequested, &delegate,
                   [&delegate] { delegate.reopen(); });
  QObject::connect(applicationBus.get(), &platform::desktop::ApplicationBus::quitRequested, &app,
                   [&app] { app.exit(0); });
  if (applicationBus->connected() && !applicationBus->exportApplication(zidi::kAppPath)) {
    VESKLog::shared().error("Cannot serve org.freedesktop.Application at " + std::string(zidi::kAppPath));
  }

  QSystemTrayIcon tray(QIcon(appIconPicture), &app);
  SetUpTrayIcon(tray, delegate);

  // The battery window and its gear menu.
  zidi::BatteryWindow battery(&powerManager, applicationBus.get(), zidi::kUIAppId, zidi::kUIAppPath);
  battery.setAnchorProvider([&tray] { return tray.geometry(); });
  QObject::connect(&delegate, &zidi::AppDelegate::showMenuWindow, &battery, &zidi::BatteryWindow::showMenuWindow,
                   Qt::QueuedConnection);
  QObject::connect(&battery, &zidi::BatteryWindow::devicePageRequested, &delegate,
                   [&delegate](const QString& pid) { delegate.openDevicePage(pid.toStdString()); });
  QObject::connect(&battery, &zidi::BatteryWindow::openUIAppRequested, &delegate, [&delegate] { delegate.openUIApp(); });
  QObject::connect(&battery, &zidi::BatteryWindow::quitRequested, &app, [&app] { app.exit(0); });

  OrderlyEnd ending({delegate, framework, hardware, serviceLoop, defaults, [&tray, &wake] {
                       tray.hide();
                       wake.reset();
                     }});

  // The uninstall stops what could write the user's data again, removes it and ends the process.
  zidi::ProgramUninstallHost uninstallHost({
      &app,
      [&ending] { ending.stopHub(); },
      [&applicationBus](std::function<void()> finished) {
        applicationBus->terminate(zidi::kUIAppId, zidi::kUIAppPath,
                                  [finished](platform::desktop::TerminateOutcome) { finished(); });
      },
      [&ending] { ending.stopGateAndMonitor(); },
      [&ending] { ending.stopService(); },
  });
  zidi::Uninstaller uninstaller(uninstallHost);
  // The uninstaller logs a request that comes while one runs.
  QObject::connect(&battery, &zidi::BatteryWindow::uninstallRequested, &app,
                   [&uninstaller] { uninstaller.runUninstall(); });

  delegate.applicationDidFinishLaunching(args);
  // A lost display (the user logged out) ends in the same order as the event loop's end.
  auto displayLoss = std::make_unique<platform::desktop::DisplayLossEnd>([&ending] { ending.all(); });
  const int status = app.exec();
  displayLoss.reset();
  ending.all();
  return status;
}
