// FDUIService, the UI host: the licence screen until it is agreed, then the content view; one
// instance per session; the gear application started when it is not running.
#include <cstdio>
#include <memory>
#include <optional>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "FDUIService/AppDelegate.h"
#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/DeviceEvents.h"
#include "FDUIService/ViewModel/DeviceManager.h"
#include "FDUIService/ViewModel/PermissionManager.h"
#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/desktop/appearance.h"
#include "platform/desktop/application_bus.h"
#include "platform/desktop/command_line.h"
#include "platform/desktop/display.h"
#include "platform/desktop/quit_on_stop_signals.h"
#include "platform/desktop/translations.h"
#include "qyx/stop_signals.h"

namespace {

using vesk::shared::VESKLog;

// Brings the window back (also after it was closed) and in front.
void ShowWindow(QQuickWindow* window) {
  if (!window) return;
  window->show();
  window->raise();
  window->requestActivate();
}

// Centres the window on its screen at its first show (X11 places windows; Wayland ignores it).
void CentreWindow(QQuickWindow* window) {
  if (!window || !window->screen()) return;
  const QRect available = window->screen()->availableGeometry();
  window->setPosition(available.center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace

int main(int argc, char** argv) {
  // --help and the like answer before anything starts; the program takes no options of its own.
  const platform::desktop::ProgramCommandLine commandLine{
      QStringLiteral("fduiservice"), QStringLiteral("Ferrodock, the UI host: the licence, the devices and their pages."),
      QStringLiteral(QYX_APP_VERSION), {}};
  if (auto status = platform::desktop::AnswerCommandLine(commandLine, argc, argv)) return *status;
  // Log lines on standard output reach a pipe or file as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Qt Quick's software renderer draws the window, and the web engine composites its pages into
  // it: the pictures and texts need no OpenGL driver, whose loading (with software OpenGL, LLVM's
  // shader compiler) took half of the start and a third of the memory at rest. QT_QUICK_BACKEND
  // still chooses another renderer; only then does the web engine need OpenGL contexts shared
  // with the window's, made with the application.
  const bool softwareRenderer = qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND");
  // Nor does X11's OpenGL integration load then (for this process only: programs it starts, such
  // as the browser, keep theirs).
  const bool withoutOpenGL = softwareRenderer && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION");
  if (softwareRenderer) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  } else {
    QtWebEngineQuick::initialize();
  }
  if (withoutOpenGL) qputenv("QT_XCB_GL_INTEGRATION", "none");
  std::optional<platform::desktop::DisplayOpening> displayOpening(std::in_place, "fduiservice");
  QApplication app(argc, argv);
  displayOpening.reset();
  if (withoutOpenGL) qunsetenv("QT_XCB_GL_INTEGRATION");
  QApplication::setApplicationName(fdui::kApplicationName);
  // The home page shows it after the product name.
  QApplication::setApplicationVersion(QStringLiteral(QYX_APP_VERSION));
  QGuiApplication::setDesktopFileName(fdui::kBundleIdentifier);
  QApplication::setQuitOnLastWindowClosed(false);  // closing the window keeps the process
  QApplication::setWindowIcon(QIcon(":/assets/app_icon.png"));
  const platform::desktop::Translations texts(QStringLiteral("fduiservice"), platform::desktop::PreferredLanguage());
  // Qt's file dialogs (save, open) are widget windows: dark like the rest of the application.
  platform::desktop::UseDarkAppearance(app);
  vesk::shared::SetApplicationIdentifier(fdui::kBundleIdentifier);
  VESKLog& log = VESKLog::shared();

  auto bus = platform::desktop::MakeSessionApplicationBus();
  fdui::AppDelegate::Options delegateOptions;
  delegateOptions.bus = bus.get();
  delegateOptions.executableDir = QCoreApplication::applicationDirPath();
  fdui::AppDelegate delegate(delegateOptions);
  if (delegate.claimSingleInstance([](bool) { QCoreApplication::exit(0); }) ==
      fdui::AppDelegate::Instance::alreadyRunning) {
    // The running instance shows its window; this one leaves once it answered (or soon anyway).
    QTimer::singleShot(std::chrono::seconds(5), [] { QCoreApplication::exit(0); });
    const int code = QApplication::exec();
    VESKLog::flush();
    return code;
  }

  // SIGTERM and SIGINT end the event loop like "Quit Ferrodock". A handler catches them rather
  // than a blocked mask, which the web engine's helper processes would inherit.
  qyx::StopSignals stopSignals(qyx::StopSignals::Catch::kHandled);
  const auto stopSignalsNotifier = platform::desktop::QuitOnStopSignals(stopSignals, app);
  platform::notify::Center* center = vesk::shared::DefaultDistributedCenter();
  if (!center) log.error("No session bus: distributed notifications are off");

  fdui::PermissionManager::Options permissionOptions;
  permissionOptions.center = center;
  const std::shared_ptr<QSettings> userDefaults = fdui::OpenUserDefaults();
  permissionOptions.settings = userDefaults;
  permissionOptions.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
  fdui::PermissionManager permissionManager(permissionOptions);
  fdui::PermissionManager::setShared(&permissionManager);
  fdui::DeviceManager deviceManager;
  fdui::DeviceManager::setShared(&deviceManager);
  fdui::DeviceEvents deviceEvents(deviceManager);
  if (center) {
    deviceEvents.observe(*center);
    permissionManager.startObserving();
  }

  delegate.openFDMainAppIfNeeded();
  // This program links the device web view (Ferrodock.UIService.Web).
  fdui::ContentModel::setWebViewAvailable(true);

  int code = 0;
  {
    QQmlApplicationEngine engine;
    engine.load(QUrl("qrc:/qt-project.org/imports/Ferrodock/UIService/Main.qml"));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
      log.error("Failed to load the main window");
      VESKLog::flush();
      return 1;
    }
    CentreWindow(window);
    ShowWindow(window);
    QObject::connect(&delegate, &fdui::AppDelegate::reopenRequested, window, [window] { ShowWindow(window); });
    QObject::connect(&delegate, &fdui::AppDelegate::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&log] { log.info("=== App Will Terminate ==="); });
    log.info("=== App Did Finish Launching ===");
    // A lost display (the user logged out): the closing line and the settings written, then the end.
    auto displayLoss = std::make_unique<platform::desktop::DisplayLossEnd>([&log, &userDefaults] {
      log.info("=== App Will Terminate ===");
      if (userDefaults) userDefaults->sync();
      VESKLog::flush();
    });
    code = QApplication::exec();
  }
  fdui::DeviceManager::setShared(nullptr);
  fdui::PermissionManager::setShared(nullptr);
  VESKLog::flush();
  return code;
}
