// The delegate over fake seams: launch, the licence and permission gate, wake-up, toasts and
// device pages. Callbacks of other threads reach the delegate through its event loop, which the
// tests spin.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zidi/AppDelegate.h"
#include "SharedLibrary/NotificationNames.h"
#include "platform/desktop/testing/fake_session.h"
#include "platform/desktop/testing/qt_wait.h"

namespace zidi {
namespace {

using platform::notify::Dictionary;
using platform::notify::FakeCenter;
using platform::notify::UserInfo;
using vesk::shared::FDPermission;
using namespace std::chrono_literals;

using platform::desktop::testing::SpinFor;
using platform::desktop::testing::SpinUntil;

std::string Name(std::string_view name) { return std::string(name); }

Dictionary Flags(bool bluetooth, bool listen, bool post) {
  return {{"kBluetooth", bluetooth}, {"kListenEvent", listen}, {"kPostEvent", post}};
}

struct Notified {
  std::string identifier, title, body, pid;
  std::chrono::steady_clock::time_point at;
};

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() {
    seams_.center = &center_;
    seams_.store = &store_;
    seams_.wake = &wake_;
    seams_.autostart = &autostart_;
    seams_.launcher = &launcher_;
    seams_.probe = [this] { return permission_; };
    seams_.ownExecutable = "/opt/fz/ferrodock-zidi";
    auto& d = seams_.desktop;
    d.hasOwner = [this](const std::string& name) { return name == kUIAppId && uiUp_.load(); };
    d.activate = [this](const std::string& name, const std::string& path) { activated_.push_back(name + " " + path); };
    d.waitForOwner = [this](const std::string& name, std::chrono::milliseconds limit, std::function<void(bool)> done) {
      waits_.push_back({name, limit});
      pendingWait_ = std::move(done);
    };
    d.addNotification = [this](const std::string& identifier, const std::string& title, const std::string& body,
                               const std::string& pid) {
      notified_.push_back({identifier, title, body, pid, std::chrono::steady_clock::now()});
    };
    d.removeNotification = [this](const std::string& identifier) {
      removed_.push_back({identifier, std::chrono::steady_clock::now()});
    };
    d.initHardwareInfo = [this] { ++hardware_; };
    d.startServiceLoop = [this] { ++service_; };
    d.startFramework = [this] { ++framework_; };
    d.reloadDevices = [this] { ++reloads_; };
    d.terminate = [this](int status) { terminated_.push_back(status); };
  }

  std::unique_ptr<AppDelegate> launch(std::vector<std::string> args = {}) {
    auto delegate = std::make_unique<AppDelegate>(seams_);
    delegate->applicationDidFinishLaunching(args);
    return delegate;
  }

  std::vector<FakeCenter::Posted> posts(std::string_view name) {
    std::vector<FakeCenter::Posted> out;
    for (auto& p : center_.posts()) {
      if (p.name == name) out.push_back(p);
    }
    return out;
  }

  FakeCenter center_;
  MemoryDefaults defaults_;
  Store store_{defaults_};
  platform::desktop::testing::FakeWakeSource wake_;
  platform::desktop::testing::FakeAutostart autostart_;
  platform::desktop::testing::FakeLauncher launcher_;
  std::shared_ptr<const FDPermission> permission_ = FDPermission::all();
  std::atomic<bool> uiUp_{false};
  AppDelegate::Seams seams_;

  std::vector<std::string> activated_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> waits_;
  std::function<void(bool)> pendingWait_;
  std::vector<Notified> notified_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> removed_;
  int hardware_ = 0, service_ = 0, framework_ = 0, reloads_ = 0;
  std::vector<int> terminated_;
};

TEST_F(DelegateTest, TheUIHostOpensAtAPlainStartOnly) {
  struct Case {
    std::vector<std::string> args;
    bool uiUp;
    std::vector<std::string> started;
    std::vector<std::string> activated;
  };
  const std::vector<Case> cases = {
      {{}, false, {"fduiservice"}, {}},
      {{}, true, {}, {"com.vesk.fdgearmac.ui /com/vesk/fdgearmac/ui"}},
      {{"--agent"}, false, {}, {}},
      {{"--restart"}, false, {}, {}},
  };
  for (const auto& c : cases) {
    platform::desktop::testing::FakeLauncher launcher;
    seams_.launcher = &launcher;
    activated_.clear();
    uiUp_ = c.uiUp;
    auto delegate = launch(c.args);
    EXPECT_EQ(launcher.started(), c.started);
    EXPECT_EQ(activated_, c.activated);
    EXPECT_TRUE(wake_.started());
    // The observers, in order.
    for (auto name : {vesk::shared::eventAppAgreeEULA, vesk::shared::eventAppDisagreeEULA,
                      vesk::shared::eventDeviceConnected, vesk::shared::eventDeviceDisconnected,
                      vesk::shared::eventShowToast}) {
      EXPECT_EQ(center_.observerCount(Name(name)), 1u) << name;
    }
    delegate->applicationWillTerminate();
    EXPECT_EQ(center_.observerCount(Name(vesk::shared::eventShowToast)), 0u);
  }
}

// Before the licence is accepted nothing ticks; the agreement stores the key and starts the
// timer, whose first tick a second later finds everything granted and opens the gate once.
TEST_F(DelegateTest, TheAgreementOpensTheGateOnceASecondLater) {
  auto delegate = launch({"--agent"});
  std::vector<bool> tray;
  QObject::connect(delegate.get(), &AppDelegate::trayIconVisibleChanged, [&tray](bool visible) { tray.push_back(visible); });
  SpinFor(1300ms);
  EXPECT_FALSE(delegate->permissionTimerStarted());
  EXPECT_TRUE(posts(vesk::shared::eventAppPermission).empty());

  center_.deliver(Name(vesk::shared::eventAppAgreeEULA));
  const auto agreed = std::chrono::steady_clock::now();
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventAppPermission).empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - agreed, 900ms);
  EXPECT_TRUE(store_.boolValue(kEulaAgreeKey, false));
  EXPECT_EQ(posts(vesk::shared::eventAppPermission).front().userInfo,
            (UserInfo{{"kFDPermission", Flags(true, true, true)}}));
  EXPECT_TRUE(delegate->gateOpen());
  EXPECT_EQ(hardware_, 1);
  EXPECT_EQ(service_, 1);
  EXPECT_EQ(framework_, 1);
  ASSERT_TRUE(SpinUntil([&] { return autostart_.calls().size() == 1; }));
  EXPECT_EQ(autostart_.calls()[0].program, "/opt/fz/ferrodock-zidi");
  EXPECT_EQ(autostart_.calls()[0].args, std::vector<std::string>{"--agent"});
  EXPECT_EQ(tray, std::vector<bool>{true});
  EXPECT_TRUE(launcher_.relaunches().empty());
  EXPECT_TRUE(terminated_.empty());

  // Agreed again after the gate opened: no second timer, no further post.
  center_.deliver(Name(vesk::shared::eventAppAgreeEULA));
  SpinFor(1300ms);
  EXPECT_EQ(posts(vesk::shared::eventAppPermission).size(), 1u);
  EXPECT_EQ(hardware_, 1);
  EXPECT_EQ(service_, 1);
}

TEST_F(DelegateTest, AStoredAgreementStartsTheTimerAtLaunch) {
  store_.setBool(kEulaAgreeKey, true);
  auto delegate = launch({"--restart"});
  EXPECT_TRUE(delegate->permissionTimerStarted());
}

// Each missing permission: the flags posted, the access asked for once (the key stored), the
// relaunch with "--restart" 2 s later and the end of this process.
TEST_F(DelegateTest, AMissingPermissionIsReportedRequestedOnceAndRelaunches) {
  struct Case {
    std::shared_ptr<const FDPermission> permission;
    Dictionary flags;
    std::vector<std::string> keys;  // stored after the tick
  };
  const std::vector<Case> cases = {
      {FDPermission::none(), Flags(false, false, false), {}},
      {FDPermission::bluetoothOnly(), Flags(true, false, false), {"requestIOHIDAccess-id-1"}},
      {FDPermission::bluetoothAndListenEvent(), Flags(true, true, false), {"requestIOHIDAccess-id-0"}},
  };
  for (const auto& c : cases) {
    MemoryDefaults defaults;
    Store store(defaults);
    seams_.store = &store;
    platform::desktop::testing::FakeLauncher launcher;
    seams_.launcher = &launcher;
    permission_ = c.permission;
    center_.clearPosts();
    terminated_.clear();
    auto delegate = launch({"--restart"});
    delegate->permissionTick();
    delegate->permissionTick();  // a second tick asks nothing new
    EXPECT_EQ(posts(vesk::shared::eventAppPermission).at(0).userInfo, (UserInfo{{"kFDPermission", c.flags}}));
    auto keys = defaults.keys();
    EXPECT_EQ(keys, c.keys);
    for (const auto& key : c.keys) EXPECT_TRUE(store.boolValue(key, false));
    ASSERT_FALSE(launcher.relaunches().empty());
    EXPECT_EQ(launcher.relaunches()[0].delay, 2000ms);
    EXPECT_EQ(launcher.relaunches()[0].args, std::vector<std::string>{"--restart"});
    ASSERT_TRUE(SpinUntil([&] { return !terminated_.empty(); }));
    EXPECT_EQ(terminated_[0], 0);
    EXPECT_FALSE(delegate->gateOpen());
    EXPECT_EQ(hardware_, 0);
  }
}

// A relaunch that cannot start leaves this process running (ending it would leave nothing), and
// its timer goes on looking.
TEST_F(DelegateTest, AFailedRelaunchKeepsTheProcess) {
  store_.setBool(kEulaAgreeKey, true);
  permission_ = FDPermission::bluetoothOnly();
  launcher_.failRelaunch("the executable is gone");
  auto delegate = launch({"--restart"});
  ASSERT_TRUE(SpinUntil([&] { return launcher_.relaunches().size() == 2; }, 3000ms));
  SpinFor(100ms);
  EXPECT_TRUE(terminated_.empty());
  EXPECT_EQ(posts(vesk::shared::eventAppPermission).size(), 2u);
  // Once everything is granted the gate opens in this process.
  permission_ = FDPermission::all();
  ASSERT_TRUE(SpinUntil([&] { return delegate->gateOpen(); }, 2000ms));
  EXPECT_TRUE(terminated_.empty());
}

TEST_F(DelegateTest, DeclinedLicenceEndsTheApplication) {
  auto delegate = launch({"--agent"});
  center_.deliver(Name(vesk::shared::eventAppDisagreeEULA));
  ASSERT_TRUE(SpinUntil([&] { return !terminated_.empty(); }));
  EXPECT_EQ(terminated_, std::vector<int>{0});
}

TEST_F(DelegateTest, WakeFromAnotherThreadPostsDeviceWakeupWithNoUserInfo) {
  auto delegate = launch({"--agent"});
  std::thread([this] { wake_.wake(); }).join();
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventDeviceWakeup).empty(); }));
  EXPECT_EQ(posts(vesk::shared::eventDeviceWakeup).size(), 1u);
  EXPECT_TRUE(posts(vesk::shared::eventDeviceWakeup)[0].userInfo.empty());
}

TEST_F(DelegateTest, DeviceArrivalsAndRemovalsReloadTheBatteryList) {
  auto delegate = launch({"--agent"});
  center_.deliver(Name(vesk::shared::eventDeviceConnected), {{"message", "{}"}});
  center_.deliver(Name(vesk::shared::eventDeviceDisconnected));
  ASSERT_TRUE(SpinUntil([&] { return reloads_ == 2; }));
}

// Every toast is its own notification under its own identifier, removed 1.5 s after it was
// added; user info without the three texts shows nothing.
TEST_F(DelegateTest, ToastsAreShownAndRemovedOneAndAHalfSecondsLater) {
  auto delegate = launch({"--agent"});
  center_.deliver(Name(vesk::shared::eventShowToast), {{"deviceName", "K2"}, {"message", "DPI 800"}, {"pid", "6787"}});
  center_.deliver(Name(vesk::shared::eventShowToast), {{"deviceName", "K2"}, {"message", "DPI 1600"}, {"pid", "6787"}});
  for (const UserInfo& bad : std::vector<UserInfo>{
           {},
           {{"deviceName", "K2"}, {"message", "DPI 800"}},
           {{"deviceName", "K2"}, {"message", "DPI 800"}, {"pid", 6787}},
           {{"deviceName", true}, {"message", "DPI 800"}, {"pid", "6787"}},
           {{"deviceName", "K2"}, {"message", Dictionary{}}, {"pid", "6787"}},
       }) {
    center_.deliver(Name(vesk::shared::eventShowToast), bad);
  }
  ASSERT_TRUE(SpinUntil([&] { return removed_.size() == 2; }, 4000ms));
  SpinFor(100ms);
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_[0].title, "K2");
  EXPECT_EQ(notified_[0].body, "DPI 800");
  EXPECT_EQ(notified_[0].pid, "6787");
  EXPECT_EQ(notified_[1].body, "DPI 1600");
  EXPECT_NE(notified_[0].identifier, notified_[1].identifier);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(notified_[i].identifier.rfind("6787.showtoast.notification.", 0), 0u) << notified_[i].identifier;
    EXPECT_EQ(notified_[i].identifier.size(), std::string("6787.showtoast.notification.").size() + 36);
    EXPECT_EQ(removed_[i].first, notified_[i].identifier);
    EXPECT_GE(removed_[i].second - notified_[i].at, 1450ms);
  }
  EXPECT_EQ(ToastIdentifier("1").size(), std::string("1.showtoast.notification.").size() + 36);
}

// The device page: 300 ms after the call when the UI host runs; when the host had to be started,
// once its name has an owner; never when it did not come up.
TEST_F(DelegateTest, DevicePagesWaitForTheUIHost) {
  auto delegate = launch({"--agent"});
  uiUp_ = true;
  const auto asked = std::chrono::steady_clock::now();
  delegate->openDevicePage("6787");
  EXPECT_EQ(activated_, std::vector<std::string>{"com.vesk.fdgearmac.ui /com/vesk/fdgearmac/ui"});
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventDevicePageOpen).empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 290ms);
  EXPECT_EQ(posts(vesk::shared::eventDevicePageOpen)[0].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));

  center_.clearPosts();
  uiUp_ = false;
  delegate->openDevicePage("6787");
  EXPECT_EQ(launcher_.started(), std::vector<std::string>{"fduiservice"});
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].first, "com.vesk.fdgearmac.ui");
  EXPECT_EQ(waits_[0].second, 10000ms);
  SpinFor(1000ms);
  EXPECT_TRUE(posts(vesk::shared::eventDevicePageOpen).empty());
  std::thread([done = pendingWait_] { done(true); }).join();
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventDevicePageOpen).empty(); }));

  center_.clearPosts();
  delegate->openDevicePage("6787");
  std::thread([done = pendingWait_] { done(false); }).join();
  SpinFor(200ms);
  EXPECT_TRUE(posts(vesk::shared::eventDevicePageOpen).empty());
}

// A burst of Activate calls while the UI host is not running starts it once; asks that come while
// it starts wait for it. Once it is up it is brought forward; one that never came up is started
// again at the next ask.
TEST_F(DelegateTest, ABurstOfActivateCallsStartsTheUIHostOnce) {
  auto delegate = launch({"--agent"});
  for (int i = 0; i < 30; ++i) delegate->reopen();
  EXPECT_EQ(launcher_.started(), std::vector<std::string>{"fduiservice"});
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].second, 10000ms);
  delegate->openDevicePage("6787");  // told once the host is up
  EXPECT_EQ(launcher_.started().size(), 1u);

  uiUp_ = true;
  std::thread([done = pendingWait_] { done(true); }).join();
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventDevicePageOpen).empty(); }));
  delegate->reopen();
  EXPECT_EQ(activated_, std::vector<std::string>{"com.vesk.fdgearmac.ui /com/vesk/fdgearmac/ui"});
  EXPECT_EQ(launcher_.started().size(), 1u);

  uiUp_ = false;
  delegate->reopen();
  delegate->reopen();
  EXPECT_EQ(launcher_.started().size(), 2u);
  std::thread([done = pendingWait_] { done(false); }).join();
  ASSERT_TRUE(SpinUntil([&] {
    delegate->reopen();
    return launcher_.started().size() == 3;
  }));
}

// The tray icon follows the permission check alone: shown at launch when all three are granted,
// before the licence is accepted and without the gate; not shown when one is missing.
TEST_F(DelegateTest, TheTrayIconShowsWhenThePermissionsAreGrantedWhateverTheLicence) {
  const struct {
    std::shared_ptr<const FDPermission> permission;
    bool visible;
  } rows[] = {{FDPermission::all(), true},
              {FDPermission::none(), false},
              {FDPermission::bluetoothOnly(), false},
              {FDPermission::bluetoothAndListenEvent(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.permission->debugDescription());
    permission_ = row.permission;
    auto delegate = std::make_unique<AppDelegate>(seams_);
    std::vector<bool> tray;
    QObject::connect(delegate.get(), &AppDelegate::trayIconVisibleChanged,
                     [&tray](bool visible) { tray.push_back(visible); });
    delegate->applicationDidFinishLaunching({"--agent"});
    EXPECT_EQ(tray, std::vector<bool>{row.visible});
    EXPECT_FALSE(delegate->permissionTimerStarted());
    EXPECT_FALSE(delegate->gateOpen());
    EXPECT_TRUE(posts(vesk::shared::eventAppPermission).empty());
    delegate->applicationWillTerminate();
  }
}

// The pause before a device page opens in a running UI host is exactly 300 ms: nothing is posted
// while the (fake) timer runs, and the post follows as soon as it runs out.
TEST_F(DelegateTest, TheDevicePagePauseIsThreeHundredMilliseconds) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  seams_.after = [&timers](std::chrono::milliseconds delay, std::function<void()> call) {
    timers.emplace_back(delay, std::move(call));
  };
  auto delegate = launch({"--agent"});
  uiUp_ = true;
  delegate->openDevicePage("6802");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 300ms);
  QCoreApplication::processEvents();
  EXPECT_TRUE(posts(vesk::shared::eventDevicePageOpen).empty());
  timers[0].second();
  ASSERT_TRUE(SpinUntil([&] { return !posts(vesk::shared::eventDevicePageOpen).empty(); }));
  EXPECT_EQ(posts(vesk::shared::eventDevicePageOpen)[0].userInfo, (UserInfo{{"kOpenDevicePagePid", "6802"}}));
}

// Callbacks that arrive after the delegate is gone are dropped.
TEST_F(DelegateTest, CallbacksAfterTheDelegateAreDropped) {
  auto delegate = launch({"--agent"});
  delegate->openDevicePage("6787");  // waits for the UI host's name
  delegate.reset();
  std::thread([done = pendingWait_] { done(true); }).join();
  std::thread([this] { wake_.wake(); }).join();
  SpinFor(100ms);
  EXPECT_TRUE(posts(vesk::shared::eventDeviceWakeup).empty());
  EXPECT_TRUE(posts(vesk::shared::eventDevicePageOpen).empty());
}

}  // namespace
}  // namespace zidi
