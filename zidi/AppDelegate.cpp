/*
 * Runs the agent's life from launch to termination: it subscribes to wake-ups and other programs'
 * notifications, holds the services behind a permission gate, shows toasts and opens the UI host
 * with its device pages. Effects on the outside go through seams_, and callbacks that may arrive
 * elsewhere pass through hop(), which queues them to this object. A stored agreement starts the
 * timer, whose ticks either open the gate through onPermissionsGranted or ask for a relaunch. A
 * page asked for while the UI host is starting waits in a list until uiHostAnswered.
 */
#include "zidi/AppDelegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUuid>

#include <algorithm>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/NotificationNames.h"
#include "qyx/thread_name.h"

namespace zidi {
namespace {

using vesk::shared::FDPermission;
using vesk::shared::VESKLog;
namespace names = vesk::shared;

VESKLog& Log() { return VESKLog::shared(); }

std::string Name(std::string_view name) { return std::string(name); }

// A text member of the user info, or nothing when it is absent or not text.
std::optional<std::string> TextOf(const platform::notify::UserInfo& userInfo, const char* key) {
  auto it = userInfo.find(key);
  if (it == userInfo.end() || it->second.asText() == nullptr) return std::nullopt;
  return *it->second.asText();
}

// What a missing HID access means on Linux, for the one line logged at its first request.
std::string MissingAccessText(unsigned type) {
  if (type == kListenEventRequest) {
    return "Input access is missing: the maker's hidraw devices are not readable by this user. Install the "
           "udev rule 70-vesk.rules (it tags the devices uaccess) and plug the devices in again.";
  }
  return "Posting input is missing: no X display with XTest is reachable and /dev/uinput is not writable by this "
         "user. Install the udev rule 70-vesk.rules (it grants /dev/uinput) or start an X session.";
}

}  // namespace

std::string ToastIdentifier(const std::string& pid) {
  // For pid "12" this gives 12.showtoast.notification. followed by a new upper-case UUID without
  // braces.
  return pid + ".showtoast.notification." + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

AppDelegate::AppDelegate(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), alive_(std::make_shared<Alive>()) {
  alive_->self = this;
}

// Termination comes first, so the observers are gone and the registration thread is joined while
// the members still exist. Clearing self under the mutex then waits for a hop that is just
// posting; later hops find null and drop their call.
AppDelegate::~AppDelegate() {
  applicationWillTerminate();
  std::lock_guard lock(alive_->mutex);
  alive_->self = nullptr;
}

// The returned function holds the shared Alive state rather than relying on this, so it may be
// called after the object is gone. The mutex is held across test and post, so the object cannot
// vanish between them. The call is queued and never runs inside the caller, even on the same
// thread.
AppDelegate::Hop AppDelegate::hop() const {
  return [alive = alive_](std::function<void()> call) {
    std::lock_guard lock(alive->mutex);
    if (alive->self) QMetaObject::invokeMethod(alive->self, std::move(call), Qt::QueuedConnection);
  };
}

void AppDelegate::observe(std::string_view name, void (AppDelegate::*handler)()) {
  if (!seams_.center) return;
  auto observer = seams_.center->observe(
      Name(name), [this, hop = hop(), handler](const std::string&, const platform::notify::UserInfo&) {
        hop([this, handler] { (this->*handler)(); });
      });
  if (observer) {
    observers_.push_back(std::move(*observer));
  } else {
    // A failed subscription is logged and launching goes on without it.
    Log().error("Cannot observe " + Name(name) + ": " + observer.error());
  }
}

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  // Wake-up of the machine.
  if (seams_.wake) {
    if (auto started = seams_.wake->start([this, hop = hop()] { hop([this] { receiveWakeupNotification(); }); });
        !started) {
      Log().error(started.error());
    }
  }
  // The other programs' notifications, in this order.
  observe(names::eventAppAgreeEULA, &AppDelegate::receiveAgreeEULANotification);
  observe(names::eventAppDisagreeEULA, &AppDelegate::receiveDisAgreeEULANotification);
  observe(names::eventDeviceConnected, &AppDelegate::receiveDeviceConnectedNotification);
  observe(names::eventDeviceDisconnected, &AppDelegate::receiveDeviceDisconnectedNotification);
  if (seams_.center) {
    auto toast = seams_.center->observe(Name(names::eventShowToast),
                                        [this, hop = hop()](const std::string&, const platform::notify::UserInfo& userInfo) {
                                          // Not done through observe(), whose handlers take no
                                          // arguments. userInfo is captured by value because the
                                          // queued call runs after the callback has returned.
                                          hop([this, userInfo] { showToast(userInfo); });
                                        });
    if (toast) {
      observers_.push_back(std::move(*toast));
    } else {
      Log().error("Cannot observe " + Name(names::eventShowToast) + ": " + toast.error());
    }
  }

  // kAgentArg is what registerLaunchAgent puts in the autostart entry and kRestartArg is what
  // relaunchApp passes on, so neither of those starts opens the UI.
  const bool quietStart = std::find(args.begin(), args.end(), kAgentArg) != args.end() ||
                          std::find(args.begin(), args.end(), kRestartArg) != args.end();
  if (!quietStart) openUIApp();

  startPermissionTimer();
  // Runs with or without a stored agreement, so permissions are looked at once during launch even
  // when no timer was started.
  buildTrayLabel();

  if (seams_.desktop.requestAuthorization) {
    seams_.desktop.requestAuthorization([](bool granted) {
      Log().info(granted ? "PushNotification permission granted." : "PushNotification permission not granted.");
    });
  }
  Log().info("=== App Did Finish Launchinh ===");
}

void AppDelegate::reopen() { openUIApp(); }

void AppDelegate::applicationWillTerminate() {
  // The destructor calls this again after a normal quit, so a second call must do nothing. The
  // flag is set before the teardown and also makes permissionTick and relaunchApp return early.
  if (terminating_) return;
  terminating_ = true;
  Log().info("=== App Will Terminate ===");
  observers_.clear();  // each waits for a running callback, which only queues
  if (timer_) timer_->stop();
  // The thread uses this object's seams_, so it has to finish before they are destroyed.
  if (registration_.joinable()) registration_.join();
}

// ---- the gate ----

void AppDelegate::startPermissionTimer() {
  // Called at launch and again on agreement; whichever comes first with the agreement stored
  // creates the timer, and a later call finds timer_ set. The first tick comes one full period
  // after the start.
  if (!seams_.store || !seams_.store->boolValue(kEulaAgreeKey, false)) return;
  if (timer_) return;
  timer_ = new QTimer(this);
  timer_->setInterval(static_cast<int>(kPermissionPeriod.count()));
  connect(timer_, &QTimer::timeout, this, &AppDelegate::permissionTick);
  timer_->start();
}

void AppDelegate::buildTrayLabel() {
  emit trayIconVisibleChanged(checkPermission() == FDPermission::all());
}

void AppDelegate::permissionTick() {
  // Covers a tick that arrives after the gate has opened or termination has begun.
  if (gateOpen_ || terminating_) return;
  const auto permission = checkPermission();
  emit trayIconVisibleChanged(permission == FDPermission::all());
  // The state is posted before acting on it, because the branch below may end this process.
  postPermissionNotification(*permission);
  if (permission == FDPermission::all()) {
    onPermissionsGranted();
  } else {
    relaunchApp();
  }
}

// Asks for one access at a time: listening when only Bluetooth is granted, posting once listening
// is granted as well. Other states ask for nothing, and a missing probe counts as no permission.
std::shared_ptr<const FDPermission> AppDelegate::checkPermission() {
  const auto permission = seams_.probe ? seams_.probe() : FDPermission::none();
  if (permission == FDPermission::bluetoothOnly()) {
    requestIOHIDAccess(kListenEventRequest);
  } else if (permission == FDPermission::bluetoothAndListenEvent()) {
    requestIOHIDAccess(kPostEventRequest);
  }
  return permission;
}

void AppDelegate::requestIOHIDAccess(unsigned type) {
  // Linux has no prompt: the first request of each access says once what is missing.
  const std::string key = kRequestAccessKeyPrefix + std::to_string(type);
  if (!seams_.store || seams_.store->boolValue(key, false)) return;
  Log().error(MissingAccessText(type));
  seams_.store->setBool(key, true);
}

void AppDelegate::postPermissionNotification(const FDPermission& permission) {
  Log().info("Send Permission Notification " + permission.debugDescription());
  if (!seams_.center) return;
  platform::notify::Dictionary flags;
  for (const auto& [key, granted] : permission.toDictionary()) flags.emplace(key, granted);
  if (auto posted = seams_.center->post(Name(names::eventAppPermission), {{"kFDPermission", std::move(flags)}});
      !posted) {
    Log().error("Cannot post " + Name(names::eventAppPermission) + ": " + posted.error());
  }
}

void AppDelegate::onPermissionsGranted() {
  gateOpen_ = true;
  if (timer_) timer_->stop();  // kept, so a later agreement starts no second timer
  if (seams_.desktop.initHardwareInfo) seams_.desktop.initHardwareInfo();
  if (seams_.desktop.startServiceLoop) seams_.desktop.startServiceLoop();
  if (seams_.desktop.startFramework) seams_.desktop.startFramework();
  // Registration runs beside this thread, so a slow one does not hold it up. The joinable test
  // matters because assigning to a std::thread that is still joinable ends the program.
  if (!registration_.joinable()) registration_ = std::thread([this] {
    qyx::NameThisThread("autostart");
    registerLaunchAgent();
  });
}

// Runs on the registration_ thread, so it should touch nothing that the object's own thread
// changes.
void AppDelegate::registerLaunchAgent() {
  if (!seams_.autostart) return;
  auto status = seams_.autostart->registerEntry(seams_.ownExecutable, {kAgentArg});
  if (status) {
    Log().info("SMAppService did register, status: " + std::to_string(static_cast<int>(*status)));
  } else {
    Log().error("Service did not register, error: " + status.error());
  }
}

void AppDelegate::relaunchApp() {
  if (terminating_) return;
  if (!seams_.launcher) return;
  // The successor is arranged before this process is told to end; in the other order a failed
  // launch could not be noticed.
  if (auto launched = seams_.launcher->relaunchLater(kRelaunchDelay, {kRestartArg}); !launched) {
    // Ending now would leave nothing running: this process stays and its gate keeps looking.
    Log().error("Cannot relaunch: " + launched.error());
    return;
  }
  onMainThread([this] {
    if (seams_.desktop.terminate) seams_.desktop.terminate(0);
  });
}

// ---- observers ----

void AppDelegate::receiveWakeupNotification() {
  Log().info("Receive WakeupNotification");
  if (!seams_.center) return;
  if (auto posted = seams_.center->post(Name(names::eventDeviceWakeup)); !posted) {
    Log().error("Cannot post " + Name(names::eventDeviceWakeup) + ": " + posted.error());
  }
}

void AppDelegate::receiveAgreeEULANotification() {
  Log().info("Receive AgreeEULANotification");
  // Must precede startPermissionTimer, which reads this flag and returns while it is unset.
  if (seams_.store) seams_.store->setBool(kEulaAgreeKey, true);
  startPermissionTimer();
}

void AppDelegate::receiveDisAgreeEULANotification() {
  Log().info("Receive DisAgreeEULANotification");
  if (seams_.desktop.terminate) seams_.desktop.terminate(0);
}

void AppDelegate::receiveDeviceConnectedNotification() {
  Log().info("Receive DeviceConnectedNotification");
  if (seams_.desktop.reloadDevices) seams_.desktop.reloadDevices();
}

void AppDelegate::receiveDeviceDisconnectedNotification() {
  Log().info("Receive DeivceDisconnectedNotification");
  if (seams_.desktop.reloadDevices) seams_.desktop.reloadDevices();
}

void AppDelegate::showToast(const platform::notify::UserInfo& userInfo) {
  Log().info("Receice receiveShowToastNotification");
  const auto deviceName = TextOf(userInfo, "deviceName");
  const auto message = TextOf(userInfo, "message");
  const auto pid = TextOf(userInfo, "pid");
  // All three texts are required; if one is absent or not text, the toast is dropped.
  if (!deviceName || !message || !pid) return;
  if (!seams_.desktop.addNotification) return;
  // Every toast has its own identifier, so two toasts in a row are two notifications.
  const std::string identifier = ToastIdentifier(*pid);
  seams_.desktop.addNotification(identifier, *deviceName, *message, *pid);
  // With this as context the timer is dropped when the object is destroyed, so the lambda cannot
  // run on a dead object.
  QTimer::singleShot(kToastLife, this, [this, identifier] {
    if (seams_.desktop.removeNotification) seams_.desktop.removeNotification(identifier);
  });
}

// ---- the UI host ----

void AppDelegate::openUIApp() {
  // Owning the name means the host is up, so it is brought forward instead of started again.
  if (seams_.desktop.hasOwner && seams_.desktop.hasOwner(kUIAppId)) {
    if (seams_.desktop.activate) seams_.desktop.activate(kUIAppId, kUIAppPath);
    return;
  }
  // One start at a time: the host being started shows its window once it is up, so asks that
  // come meanwhile (a burst of Activate calls) start no second one.
  if (uiHostStarting_) return;
  if (!seams_.launcher) return;
  if (auto started = seams_.launcher->startBeside(kUIAppProgram); !started) {
    Log().error("Cannot start " + std::string(kUIAppProgram) + ": " + started.error());
    return;
  }
  if (!seams_.desktop.waitForOwner) return;
  // Raised only after a successful start that can be waited for, as uiHostAnswered is what lowers
  // it again. The answer is queued through hop, so it is handled after this method has returned.
  uiHostStarting_ = true;
  seams_.desktop.waitForOwner(kUIAppId, kUIHostStartLimit, [hop = hop(), this](bool owned) {
    hop([this, owned] { uiHostAnswered(owned); });
  });
}

void AppDelegate::uiHostAnswered(bool owned) {
  // Lowered whether or not the host came up, so a failed start can be tried again.
  uiHostStarting_ = false;
  // The list is taken over before posting and then cleared, since a moved-from vector has no
  // guaranteed content. A page is therefore posted or reported once.
  const auto pages = std::move(pagesWhenUIHostUp_);
  pagesWhenUIHostUp_.clear();
  for (const auto& pid : pages) {
    if (owned) {
      postDevicePageOpen(pid);
    } else {
      Log().error("The UI host did not start; the device page of " + pid + " is not opened");
    }
  }
}

void AppDelegate::openDevicePage(const std::string& pid) {
  // Read before openUIApp, so the choice below rests on the state before this call. If pages A and
  // B are asked for during one start, both wait in the list, and uiHostAnswered posts A and then
  // B.
  const bool running = seams_.desktop.hasOwner && seams_.desktop.hasOwner(kUIAppId);
  openUIApp();
  if (running) {
    if (seams_.after) {
      // The seam's callback goes through hop because it may come from another thread or after
      // destruction; the QTimer below already fires on this object's thread.
      seams_.after(kDevicePageDelay, [this, hop = hop(), pid] { hop([this, pid] { postDevicePageOpen(pid); }); });
    } else {
      QTimer::singleShot(kDevicePageDelay, this, [this, pid] { postDevicePageOpen(pid); });
    }
    return;
  }
  // A host that was just started is told once it owns its name: a fixed pause can be shorter
  // than its start.
  if (uiHostStarting_) pagesWhenUIHostUp_.push_back(pid);
}

void AppDelegate::postDevicePageOpen(const std::string& pid) {
  if (!seams_.center) return;
  if (auto posted = seams_.center->post(Name(names::eventDevicePageOpen), {{std::string(names::kOpenDevicePagePid), pid}});
      !posted) {
    Log().error("Cannot post " + Name(names::eventDevicePageOpen) + ": " + posted.error());
  }
}

}  // namespace zidi
