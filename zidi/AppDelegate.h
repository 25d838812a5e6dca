#pragma once
// The tray application's delegate: the launch sequence, the observers through which the other
// programs reach it, the licence and permission gate, toasts and device pages. Everything runs on
// the thread the delegate lives on (the main thread): callbacks of the bus threads only queue a
// call there, never wait on it.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zidi/AppIdentity.h"
#include "zidi/HardwareInfo/Kit/Store.h"
#include "SharedLibrary/Model/FDPermission.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/launcher.h"
#include "platform/desktop/wake.h"
#include "platform/notify/notify.h"

namespace zidi {

inline constexpr char kAppPath[] = "/com/vesk/fdgearmac";
// The UI host's id ("FDUIAppId"), its object path and its program beside this one.
inline constexpr char kUIAppId[] = "com.vesk.fdgearmac.ui";
inline constexpr char kUIAppPath[] = "/com/vesk/fdgearmac/ui";
inline constexpr char kUIAppProgram[] = "fduiservice";
inline constexpr char kAgentArg[] = "--agent";
inline constexpr char kRestartArg[] = "--restart";
inline constexpr char kEulaAgreeKey[] = "kEulaAgree";
inline constexpr char kRequestAccessKeyPrefix[] = "requestIOHIDAccess-id-";
// The HID request types the access keys are numbered by.
inline constexpr unsigned kListenEventRequest = 1;
inline constexpr unsigned kPostEventRequest = 0;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // The desktop the delegate reaches through its seams. Calls are made on the delegate's thread;
  // callbacks handed to them may come on any thread.
  struct Desktop {
    // The application bus: whether a well-known name has an owner, Activate of an application,
    // and a wait for a name's owner (done(true) once owned, done(false) after the limit).
    std::function<bool(const std::string& name)> hasOwner;
    std::function<void(const std::string& name, const std::string& path)> activate;
    std::function<void(const std::string& name, std::chrono::milliseconds limit, std::function<void(bool)> done)>
        waitForOwner;
    // User notifications by identifier (the application's notification centre): add shows title and
    // body under the identifier with the product id a click opens; remove closes it. Clicks come
    // back through the centre's owner as openDevicePage. requestAuthorization answers whether a
    // notification server is there.
    std::function<void(const std::string& identifier, const std::string& title, const std::string& body,
                       const std::string& pid)>
        addNotification;
    std::function<void(const std::string& identifier)> removeNotification;
    std::function<void(std::function<void(bool granted)> answer)> requestAuthorization;
    // What the open gate starts, and what the device observers refresh.
    std::function<void()> initHardwareInfo;
    std::function<void()> startServiceLoop;
    std::function<void()> startFramework;
    std::function<void()> reloadDevices;
    // Ends the application's event loop with this exit status (an orderly quit follows).
    std::function<void(int status)> terminate;
  };

  struct Seams {
    platform::notify::Center* center = nullptr;
    Store* store = nullptr;
    platform::desktop::WakeSource* wake = nullptr;
    platform::desktop::Autostart* autostart = nullptr;
    platform::desktop::Launcher* launcher = nullptr;
    std::function<std::shared_ptr<const vesk::shared::FDPermission>()> probe;
    std::string ownExecutable;
    Desktop desktop;
    // Runs `call` after `delay` (a single-shot Qt timer when empty; tests give a fake timer, so the
    // device page's pause is measured exactly).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> call)> after;
  };

  explicit AppDelegate(Seams seams, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch sequence after the single-instance check, with the program's arguments.
  void applicationDidFinishLaunching(const std::vector<std::string>& args);
  // Reopen (Activate of this application): opens the UI host.
  void reopen();
  // The tray icon's label: shown when the permission check answers all three, whatever the
  // licence and the gate (run at launch and at every tick of the gate).
  void buildTrayLabel();
  // The orderly end, before the event loop's owner goes: observers removed, timers stopped, the
  // registration thread joined. The caller then stops what the gate started.
  void applicationWillTerminate();

  // The gate.
  void startPermissionTimer();
  void permissionTick();
  std::shared_ptr<const vesk::shared::FDPermission> checkPermission();
  void requestIOHIDAccess(unsigned type);
  void postPermissionNotification(const vesk::shared::FDPermission& permission);
  void onPermissionsGranted();
  void registerLaunchAgent();
  void relaunchApp();

  // Observers (on the delegate's thread).
  void receiveWakeupNotification();
  void receiveAgreeEULANotification();
  void receiveDisAgreeEULANotification();
  void receiveDeviceConnectedNotification();
  void receiveDeviceDisconnectedNotification();
  void showToast(const platform::notify::UserInfo& userInfo);

  void openUIApp();
  void openDevicePage(const std::string& pid);
  void postDevicePageOpen(const std::string& pid);

  bool permissionTimerStarted() const { return timer_ != nullptr; }
  bool gateOpen() const { return gateOpen_; }

  static constexpr std::chrono::milliseconds kPermissionPeriod{1000};
  static constexpr std::chrono::milliseconds kRelaunchDelay{2000};
  static constexpr std::chrono::milliseconds kToastLife{1500};
  static constexpr std::chrono::milliseconds kDevicePageDelay{300};
  static constexpr std::chrono::milliseconds kUIHostStartLimit{10000};

 signals:
  // Whether the tray icon shows: every permission granted when its label was last built.
  void trayIconVisibleChanged(bool visible);
  // A click on the tray icon (or a request of the hub) toggles the battery window.
  void showMenuWindow();

 private:
  // Runs a call on the delegate's thread, queued; never waits. A hop may be called from any thread
  // and outlive the delegate: once the delegate is gone (or going), calls are dropped.
  using Hop = std::function<void(std::function<void()>)>;
  Hop hop() const;
  void onMainThread(std::function<void()> call) const { hop()(std::move(call)); }
  void observe(std::string_view name, void (AppDelegate::*handler)());
  // The UI host this delegate started owns its name now (or did not within the limit).
  void uiHostAnswered(bool owned);

  struct Alive {
    std::mutex mutex;  // guards self
    AppDelegate* self = nullptr;
  };

  Seams seams_;
  std::shared_ptr<Alive> alive_;
  std::vector<platform::notify::Observer> observers_;
  QTimer* timer_ = nullptr;  // the permission timer; kept (stopped) once the gate opened
  bool gateOpen_ = false;
  bool terminating_ = false;
  std::thread registration_;
  // A start of the UI host waits for its name; the device pages asked for meanwhile.
  bool uiHostStarting_ = false;
  std::vector<std::string> pagesWhenUIHostUp_;
  // What each HID request type leaves missing, for the one log line of its first request.
  std::map<unsigned, std::string> missingLogged_;
};

// The identifier of a toast: the pid, ".showtoast.notification." and a fresh UUID.
std::string ToastIdentifier(const std::string& pid);

}  // namespace zidi
