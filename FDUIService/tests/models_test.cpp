// The UI host's models: licence answer and permission flags (PermissionManager), the device list
// (DeviceManager, against a loopback stand-in of the device service), device identity and the
// widgets' rules.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSettings>

#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/DeviceEvents.h"
#include "FDUIService/ViewModel/DeviceIdentity.h"
#include "FDUIService/ViewModel/DeviceManager.h"
#include "FDUIService/ViewModel/PermissionManager.h"
#include "FDUIService/ViewModel/UserDefaults.h"
#include "FDUIService/ViewModel/WidgetRules.h"
#include "FDUIService/tests/recording_log.h"
#include "SharedLibrary/Model/Device.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/notify.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using platform::desktop::testing::SpinUntil;

using platform::desktop::testing::SpinFor;

using Layer = PermissionManager::Layer;

using platform::notify::Dictionary;
using platform::notify::FakeCenter;
using platform::notify::UserInfo;
using vesk::shared::ConnectionType;
using vesk::shared::Device;
using vesk::shared::DeviceType;

// These names are spelled out by hand, so a topic renamed in the program would no longer match
// what the tests deliver and count.
constexpr const char* kAgree = "com.vesk.qyx.event.app.agreeeula";
constexpr const char* kDisagree = "com.vesk.qyx.event.app.disagreeeula";
constexpr const char* kCheck = "com.vesk.qyx.event.app.checkeula";
constexpr const char* kPermission = "com.vesk.qyx.event.app.permission";
constexpr const char* kScreenRecording = "com.vesk.qyx.event.app.permission.screenrecording.request";

// Compares whole names, so kPermission does not also count the longer kScreenRecording. The total
// runs from the centre's creation, which is why later expectations in a test are running sums.
std::size_t CountPosts(const FakeCenter& center, const std::string& name) {
  std::size_t count = 0;
  for (const auto& posted : center.posts()) count += posted.name == name;
  return count;
}

// The centre, the log and the quit counter are shared by the managers a test makes one after
// another, while Settings() opens a new QSettings on the same ui.conf. That lets a test play an
// earlier run of the program and then a later one.
class FduiPermissionManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<QSettings> Settings() {
    return std::make_shared<QSettings>(QString::fromStdString(dir_.path() + "/ui.conf"), QSettings::IniFormat);
  }
  // Calls startObserving() before handing the manager over, so a test can deliver notifications at
  // once. Without a log argument the manager writes to the fixture's log_.
  std::unique_ptr<PermissionManager> Make(test::RecordingLog* log = nullptr) {
    PermissionManager::Options options;
    options.center = &center_;
    options.settings = Settings();
    // Quitting becomes a counter, so the test process lives on and the number of quit calls can be
    // checked.
    options.quit = [this] { ++quits_; };
    options.logger = log ? log->get() : log_.get();
    auto manager = std::make_unique<PermissionManager>(options);
    manager->startObserving();
    return manager;
  }
  void StoreAgreed() {
    auto settings = Settings();
    // sync() writes the value to the file now instead of leaving it to a later event loop pass.
    settings->setValue(kDidAgreeEULA, true);
    settings->sync();
  }

  // Managers hold a plain pointer to center_. They are locals of the test bodies, so they are gone
  // before these members are destroyed.
  qyx::testing::TempDir dir_{"fdui-permission"};
  FakeCenter center_;
  test::RecordingLog log_;
  int quits_ = 0;
};

TEST_F(FduiPermissionManagerTest, PostsAgreementOnceAtStartOnlyWhenAgreedEarlier) {
  {
    // This manager ends with its block, before the answer is stored. It posts nothing, so the
    // single post counted further down belongs to the second manager.
    auto manager = Make();
    EXPECT_FALSE(manager->eulaAgreed());
    EXPECT_EQ(CountPosts(center_, kAgree), 0u);
  }
  StoreAgreed();
  auto manager = Make();
  EXPECT_TRUE(manager->eulaAgreed());
  EXPECT_EQ(CountPosts(center_, kAgree), 1u);
}

// The agreement posts add up as 0 after an unanswered check, 1 after agreeEULA(), 3 after two more
// checks, and still 3 after the second agreeEULA().
TEST_F(FduiPermissionManagerTest, AnswersTheLicenceQuestionOnlyOnceAgreed) {
  auto manager = Make();
  // The expectations follow deliver() without running the event loop, so the manager has to log
  // and answer inside the delivery itself, unlike the permission reports below, whose effect is
  // queued.
  center_.deliver(kCheck);
  EXPECT_EQ(CountPosts(center_, kAgree), 0u);
  EXPECT_TRUE(log_.has("DidReceiveCheckEULA"));

  manager->agreeEULA();
  EXPECT_TRUE(manager->eulaAgreed());
  EXPECT_EQ(CountPosts(center_, kAgree), 1u);
  center_.deliver(kCheck);
  center_.deliver(kCheck);
  EXPECT_EQ(CountPosts(center_, kAgree), 3u);
  // A second agreement (a double click) posts through the first-agreement path no more.
  manager->agreeEULA();
  EXPECT_EQ(CountPosts(center_, kAgree), 3u);
  EXPECT_TRUE(Settings()->value(kDidAgreeEULA).toBool());
}

// A centre that records, for each post, whether the answer was already on disk.
class DiskCheckingCenter final : public platform::notify::Center {
 public:
  explicit DiskCheckingCenter(std::string path) : path_(std::move(path)) {}
  using Center::post;
  // Opens a new QSettings for each post and notes what it reads at that moment; a missing key
  // counts as false. A second post of the same name overwrites the first note. The using
  // declaration keeps the base's other post overloads from being hidden by this one.
  qyx::Status post(const std::string& name, const UserInfo&) override {
    QSettings onDisk(QString::fromStdString(path_), QSettings::IniFormat);
    storedAtPost[name] = onDisk.value(kDidAgreeEULA, false).toBool();
    return {};
  }
  // Drops the callback and returns an empty observer, so nothing can be delivered through this
  // centre.
  qyx::Result<platform::notify::Observer> observe(const std::string&, platform::notify::Callback) override {
    return platform::notify::Observer();
  }
  std::map<std::string, bool> storedAtPost;

 private:
  std::string path_;
};

// Built by hand instead of through Make(), because it needs the other centre. agreeEULA() has to
// store the value before it emits eulaAgreedChanged and before it posts, since both probes sample
// the setting while they are being called.
TEST_F(FduiPermissionManagerTest, StoresTheAnswerOnDiskBeforeTellingOthers) {
  DiskCheckingCenter center(dir_.path() + "/ui.conf");
  PermissionManager::Options options;
  options.center = &center;
  options.settings = Settings();
  options.logger = log_.get();
  PermissionManager manager(options);
  bool agreedWhenScreenSwitched = false;
  // A lambda connected without a context object runs directly inside the emit, so it sees the
  // settings as they are when the screen would switch.
  QObject::connect(&manager, &PermissionManager::eulaAgreedChanged, [&] {
    agreedWhenScreenSwitched = Settings()->value(kDidAgreeEULA, false).toBool();
  });
  manager.agreeEULA();
  // Checked first because operator[] on the map would insert false for a missing post and make it
  // look like a post sent too early.
  ASSERT_EQ(center.storedAtPost.count(kAgree), 1u);
  EXPECT_TRUE(center.storedAtPost[kAgree]);
  EXPECT_TRUE(agreedWhenScreenSwitched);
}

// The answer's key as the settings file spells it, written here by hand, not through the
// program's constant: a renamed key would lose every earlier user's answer.
TEST_F(FduiPermissionManagerTest, TheAnswerLivesUnderKDidAgreeEULA) {
  const std::string file = dir_.path() + "/ui.conf";
  {
    auto manager = Make();
    manager->agreeEULA();
  }
  // The newlines on both sides make this match a whole line, so a longer key that merely ends in
  // kDidAgreeEULA would not pass.
  EXPECT_NE(qyx::testing::ReadFile(file).find("\nkDidAgreeEULA=true\n"), std::string::npos)
      << qyx::testing::ReadFile(file);
  // QSettings maps the [General] section to keys without a group. The last three rows are near
  // misses, in letter case, prefix or word order, and must read as not agreed.
  const struct {
    const char* stored;
    bool agreed;
  } cases[] = {
      {"[General]\nkDidAgreeEULA=true\n", true},
      {"[General]\nkDidAgreeEULA=false\n", false},
      {"[General]\nkDidAgreeEula=true\n", false},
      {"[General]\nDidAgreeEULA=true\n", false},
      {"[General]\nkEulaAgree=true\n", false},
  };
  for (const auto& c : cases) {
    qyx::testing::WriteFile(file, c.stored);
    // The manager is a temporary that ends with this check, so it is gone before the next row
    // overwrites the file.
    EXPECT_EQ(Make()->eulaAgreed(), c.agreed) << c.stored;
  }
}

TEST_F(FduiPermissionManagerTest, DecliningPostsDisagreementAndQuits) {
  auto manager = Make();
  manager->disagreeEULA();
  EXPECT_EQ(CountPosts(center_, kDisagree), 1u);
  EXPECT_EQ(CountPosts(center_, kAgree), 0u);
  EXPECT_EQ(quits_, 1);
  // Uses contains() because a stored false would also read as not agreed; declining must leave no
  // answer behind.
  EXPECT_FALSE(Settings()->contains(kDidAgreeEULA));
}

// A report with the three flags true among `count` other boolean keys.
Dictionary ManyFlags(int count) {
  // The added names are k0, k1 and so on, which cannot collide with the three real flags.
  // ManyFlags(100000) therefore holds 100003 keys.
  Dictionary flags{{"kBluetooth", true}, {"kListenEvent", true}, {"kPostEvent", true}};
  for (int i = 0; i < count; ++i) flags.emplace("k" + std::to_string(i), false);
  return flags;
}

// For a refused report, flags is ignored: the test then expects the state from before the
// delivery.
struct ReportCase {
  const char* what;
  UserInfo report;
  bool accepted;
  PermissionFlags flags;  // after the report; the start is all true, then the first report below
};

// The rows fix how a report is read. A flag missing from the dictionary counts as false, and
// unknown keys are ignored. A flag of another type refuses the whole report: with kListenEvent
// given as 1, the valid kBluetooth and kPostEvent are not applied either.
TEST_F(FduiPermissionManagerTest, PermissionReportsTable) {
  const Dictionary allBut = {{"kBluetooth", true}, {"kListenEvent", false}, {"kPostEvent", true}};
  const std::vector<ReportCase> cases = {
      {"one flag false", {{"kFDPermission", allBut}}, true, {true, false, true}},
      {"kPostEvent missing", {{"kFDPermission", Dictionary{{"kBluetooth", true}, {"kListenEvent", true}}}}, true,
       {true, true, false}},
      {"empty dictionary", {{"kFDPermission", Dictionary{}}}, true, {false, false, false}},
      {"as text", {{"kFDPermission", "kBluetooth"}}, false, {}},
      {"a flag as a number", {{"kFDPermission", Dictionary{{"kBluetooth", true}, {"kListenEvent", 1}, {"kPostEvent", true}}}},
       false, {}},
      {"no kFDPermission", {{"kBluetooth", true}}, false, {}},
      {"a flag as a dictionary", {{"kFDPermission", Dictionary{{"kBluetooth", Dictionary{{"kBluetooth", true}}}}}}, false,
       {}},
      {"many other keys", {{"kFDPermission", ManyFlags(100000)}}, true, {true, true, true}},
      {"no user info", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new log per row keeps a parse failure from one row from showing up in the next. It is
    // declared before the manager, so it outlives it.
    test::RecordingLog log;
    auto manager = Make(&log);
    // A first report that sets a known, distinct state, so a refused report visibly keeps it.
    const PermissionFlags before{true, true, false};
    manager->applyPermissions(before);
    center_.deliver(kPermission, c.report);
    // Accepted reports take effect through the event loop, so it has to run. The wait is a fixed
    // time because a refused report produces no change to wait for.
    SpinFor(std::chrono::milliseconds(20));
    const PermissionFlags now{manager->bluetooth(), manager->listenEvent(), manager->postEvent()};
    EXPECT_EQ(now, c.accepted ? c.flags : before);
    EXPECT_EQ(log.has("Failed to parse permission notification data"), !c.accepted);
  }
}

// The request arrives twice before the loop runs, yet one press of the button must be enough to
// clear the prompt.
TEST_F(FduiPermissionManagerTest, ScreenRecordingPromptShowsOnRequestAndHidesAfterTheButton) {
  auto manager = Make();
  EXPECT_EQ(manager->permissionLayer(), Layer::None);
  center_.deliver(kScreenRecording);
  center_.deliver(kScreenRecording);
  ASSERT_TRUE(SpinUntil([&] { return manager->showScreenRecording(); }));
  EXPECT_EQ(manager->permissionLayer(), Layer::Popup);
  EXPECT_TRUE(log_.has("DidReceiveRequestScreenRecordingPermission"));

  // A missing permission covers the prompt; it comes back once all three are granted.
  manager->applyPermissions({true, false, true});
  EXPECT_EQ(manager->permissionLayer(), Layer::Overlay);
  manager->applyPermissions({true, true, true});
  EXPECT_EQ(manager->permissionLayer(), Layer::Popup);

  manager->openScreenRecordingSettings();
  // With the three permissions granted just above, the prompt's own flag is what still holds the
  // popup up, so clearing it brings the layer back to None.
  EXPECT_FALSE(manager->showScreenRecording());
  EXPECT_EQ(manager->permissionLayer(), Layer::None);
}

// Even a delivery made on the main thread itself must not change the flags in place; the change
// waits for the next pass of the event loop.
TEST_F(FduiPermissionManagerTest, ObserverQueuesItsEffectToTheMainThread) {
  auto manager = Make();
  center_.deliver(kPermission, {{"kFDPermission", Dictionary{{"kBluetooth", false}}}});
  // Nothing changes before the main thread's loop runs.
  EXPECT_TRUE(manager->bluetooth());
  ASSERT_TRUE(SpinUntil([&] { return !manager->bluetooth(); }));
}

// A missing permission among the first three gives Overlay whatever the screen flag says. The
// screen flag decides between Popup and None once those three are granted.
TEST(FduiPermissionLayer, OverlayBeforePopupBeforeNothing) {
  struct Case {
    bool bluetooth, listen, post, screen;
    Layer layer;
  };
  const Case cases[] = {
      {true, true, true, false, Layer::None},   {true, true, true, true, Layer::Popup},
      {false, true, true, true, Layer::Overlay}, {true, false, true, true, Layer::Overlay},
      {true, true, false, false, Layer::Overlay}, {false, false, false, false, Layer::Overlay},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionLayerFor(c.bluetooth, c.listen, c.post, c.screen), c.layer)
        << c.bluetooth << c.listen << c.post << c.screen;
  }
}

// An absolute XDG_CONFIG_HOME wins. A relative one is ignored in favour of HOME/.config, so the
// settings never depend on the working directory. With neither usable there is no path at all.
TEST(FduiUserDefaultsPath, FollowsXdgConfigHomeAndRefusesRelativeFolders) {
  using qyx::testing::ScopedEnv;
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(UserDefaultsPath().value_or(""), "/tmp/cfg/vesk/com.vesk.fdgearmac.ui.conf");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(UserDefaultsPath().value_or(""), "/home/u/.config/vesk/com.vesk.fdgearmac.ui.conf");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // An empty HOME counts as missing; otherwise the path would start at /.config in the file
    // system root.
    ScopedEnv home("HOME", "");
    EXPECT_FALSE(UserDefaultsPath());
  }
}

Device MakeDevice(std::int64_t pid, std::string serial, ConnectionType connection, std::string name = "Board") {
  Device device;
  device.type = DeviceType::keyboard;
  device.name = std::move(name);
  device.productID = pid;
  // 0x0B05 is 2821 in decimal, the vid used in kKeyboardList.
  device.vendorID = 0x0B05;
  device.serialNumber = std::move(serial);
  device.connectionType = connection;
  return device;
}

// The id is the decimal product ID followed by the serial number, while SameDevice also looks at
// the connection. One board on USB and on Bluetooth thus shares the id 6787S1 and the hash but is
// two devices, which a hash allows: equal devices need equal hashes, not the reverse.
TEST(FduiDeviceIdentity, IdEqualityAndHash) {
  EXPECT_EQ(DeviceId(MakeDevice(6789, "N1", ConnectionType::usb)), "6789N1");

  const Device usb = MakeDevice(6787, "S1", ConnectionType::usb);
  const Device bluetooth = MakeDevice(6787, "S1", ConnectionType::bluetooth);
  EXPECT_FALSE(SameDevice(usb, bluetooth));
  EXPECT_EQ(DeviceHash()(usb), DeviceHash()(bluetooth));
  EXPECT_EQ(DeviceId(usb), DeviceId(bluetooth));

  Device renamed = usb;
  renamed.name = "Renamed";
  // This changes the id from 6787S1 to 1S1, yet the device still counts as the same one. Code that
  // matches devices by id and code that uses SameDevice can therefore disagree.
  renamed.productID = 1;
  renamed.dongleSerialNumber = "R9";
  renamed.type = DeviceType::mouse;
  EXPECT_TRUE(SameDevice(usb, renamed));
  EXPECT_EQ(DeviceHash()(usb), DeviceHash()(renamed));

  EXPECT_FALSE(SameDevice(usb, MakeDevice(6787, "S2", ConnectionType::usb)));
}

// A stand-in of the device service's GET /device/list whose answers the test hands out one by one.
class ListServer {
 public:
  ListServer()
      : http_([this](httplib::Server& server) {
          server.set_keep_alive_max_count(1);  // a stop never waits on an idle kept connection
          server.Get("/device/list", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            // Numbers the request in arrival order under the lock; this number is the index that
            // Answer() takes.
            const std::size_t mine = requests_++;
            changed_.notify_all();
            // The wait gives up the lock, so other requests can arrive and Answer() can run. An
            // answer handed in before its request passes straight through.
            changed_.wait(lock, [&] { return answers_.count(mine) || closing_; });
            response.set_content(answers_.count(mine) ? answers_[mine] : "[]", "application/json");
          });
        }) {
    // The device manager's own fetch finds the service through the port in this file, so a
    // ListServer has to exist before the first fetch starts.
    qyx::testing::WriteFile(qyx::testing::ProcessHome().ConfigPath(),
                            "{\"port\": " + std::to_string(http_.port()) + "}");
  }
  // Runs before http_ is destroyed. Handlers still waiting are released and reply with an empty
  // list; otherwise they would hold up the server's stop.
  ~ListServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  // Releases the answer of request `index` (counted from 0 in arrival order).
  void Answer(std::size_t index, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[index] = std::move(body);
    changed_.notify_all();
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::map<std::size_t, std::string> answers_;
  bool closing_ = false;
  // Declared last, so the mutex, condition and answers its handler uses exist before the server
  // starts and are destroyed after it.
  qyx::testing::LoopbackHttp http_;
};

const char* kKeyboardList =
    R"([{"device_type":"keyboard","name":"K1","pid":6787,"vid":2821,"sn":"KB1","dongle_sn":"","connection_type":"usb"}])";

// Request 0 is held back while three disconnects arrive, and they merge into one queued fetch.
// Answer 0 then publishes the outdated keyboard as change 1, and request 1 publishes the empty
// list as change 2. A fetch begun after the last notification thus decides what stays.
TEST(FduiDeviceManager, AsksDuringAFetchMakeOneMoreFetchWhoseListStays) {
  ListServer server;
  DeviceManager manager;
  int changes = 0;
  QObject::connect(&manager, &DeviceManager::connectedListChanged, [&] { ++changes; });

  manager.refreshDevices();  // started while the keyboard is plugged in; its answer is held back
  // Waits until the first fetch has reached the server, so that the disconnects surely fall inside
  // it.
  ASSERT_TRUE(SpinUntil([&] { return server.requests() == 1; }));
  for (int i = 0; i < 3; ++i) manager.deviceDisconnected();  // the unplug, told three times
  EXPECT_TRUE(manager.fetchQueued());
  EXPECT_EQ(server.requests(), 1u) << "a second fetch ran beside the first";
  server.Answer(0, kKeyboardList);
  ASSERT_TRUE(SpinUntil([&] { return server.requests() == 2; }));  // the queued one, once
  server.Answer(1, "[]");
  // Two changes show that both lists were published, and no fetch in flight shows that the manager
  // is idle before the totals are read.
  ASSERT_TRUE(SpinUntil([&] { return changes == 2 && !manager.fetchInFlight(); }));
  EXPECT_TRUE(manager.connectedList().empty());
  EXPECT_FALSE(manager.fetchQueued());
  EXPECT_EQ(server.requests(), 2u);
}

// Threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the eight characters of "Threads:"; stoi passes over the blanks that follow. Without
    // such a line the function returns -1, which the caller's ASSERT_GT catches.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(FduiDeviceManager, ABurstOfNotificationsKeepsTheThreadsAndEndsOnTheLastState) {
  // The device service as a fake: each fetch lists one device named after the state of the
  // moment, and the first fetch waits until the test lets it go.
  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token, which
  // std::condition_variable does not.
  std::condition_variable_any released;
  bool open = false;
  std::atomic<int> state{0};
  std::atomic<int> fetches{0};
  // The fetch captures the locals above by reference, so they are declared before the manager and
  // outlive it. Its wait also ends when a stop is requested, so a test that fails early does not
  // leave the fetch waiting for open.
  DeviceManager manager([&](std::stop_token stop) {
    ++fetches;
    {
      std::unique_lock lock(mutex);
      released.wait(lock, stop, [&] { return open; });
    }
    Device device;
    // Read after the wait, so the held fetch reports the state at its release, not at its start.
    device.serialNumber = std::to_string(state.load());
    return std::vector<Device>{device};
  });
  test::RecordingLog log;
  DeviceEvents events(manager, log.get());
  FakeCenter center;
  ASSERT_TRUE(events.observe(center));

  // One notification first: the fetch it starts waits, and what starts on first use (the
  // logger's writer) runs before the count is taken.
  center.deliver("com.vesk.qyx.event.device.connected");
  ASSERT_TRUE(log.has("Receive DeviceConeectedNotification"));
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  int most = before;
  std::thread bus([&] {  // the centre's bus thread
    for (int i = 1; i <= 800; ++i) {
      // Set before the notification goes out, so a fetch started by it sees at least this state.
      // Number 800 is a disconnect, yet a device stays listed: the list comes from the fetch, not
      // from the kind of notification.
      state = i;
      center.deliver(i % 2 ? "com.vesk.qyx.event.device.connected" : "com.vesk.qyx.event.device.disconnected");
      if (i % 100 == 0) most = std::max(most, ThreadCount());
    }
  });
  // The join also makes the bus thread's writes to the thread maximum visible here, so that plain
  // int needs no lock.
  bus.join();
  most = std::max(most, ThreadCount());
  EXPECT_LE(most, before + 2) << "threads grew with the notifications";  // the bus thread, and one spare
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  // The held fetch can already yield 800, so the wait also requires that nothing is running or
  // queued; otherwise the fetch count could be read too early.
  ASSERT_TRUE(SpinUntil([&] {
    return !manager.fetchInFlight() && !manager.fetchQueued() && manager.connectedList().size() == 1 &&
           manager.connectedList()[0].serialNumber == "800";
  }));
  // 801 notifications come down to the held fetch and at most one queued behind it.
  EXPECT_LE(fetches.load(), 2);
}

TEST(FduiDeviceManager, PublishesEachFetchedListOnTheMainThread) {
  ListServer server;
  DeviceManager manager;
  test::RecordingLog log;
  DeviceEvents events(manager, log.get());
  FakeCenter center;
  ASSERT_TRUE(events.observe(center));

  // Handed in before the notification, so the request is answered as soon as it arrives.
  server.Answer(0, kKeyboardList);
  center.deliver("com.vesk.qyx.event.device.connected");
  ASSERT_TRUE(SpinUntil([&] { return manager.connectedList().size() == 1; }));
  EXPECT_EQ(manager.connectedList()[0].serialNumber, "KB1");
  const auto forQml = manager.connectedListForQml();
  ASSERT_EQ(forQml.size(), 1);
  EXPECT_EQ(forQml[0].toMap().value("id").toString(), "6787KB1");
  EXPECT_EQ(forQml[0].toMap().value("connectionType").toString(), "usb");
  EXPECT_TRUE(log.has("Receive DeviceConeectedNotification"));

  server.Answer(1, "[]");
  center.deliver("com.vesk.qyx.event.device.disconnected");
  ASSERT_TRUE(SpinUntil([&] { return manager.connectedList().empty(); }));
  EXPECT_TRUE(log.has("Receive DeviceDisconeectedNotification"));
}

// QML's DeviceManager is the process's manager, and its ContentModel lists what that manager
// fetches (neither is a fresh object of the engine's own).
TEST(FduiQmlSingletons, DeviceManagerIsTheProcessesAndTheContentModelFollowsIt) {
  Device keyboard;
  keyboard.productID = 6787;
  keyboard.serialNumber = "KB1";
  DeviceManager manager([keyboard](std::stop_token) { return std::vector<Device>{keyboard}; });
  // Has to come before the engine creates the scene, which resolves DeviceManager to this object.
  DeviceManager::setShared(&manager);
  {
    // The engine and the scene live in an inner block, so they are gone while the manager still
    // exists.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Ferrodock.UIService\n"
                      "QtObject { property var manager: DeviceManager; property var content: ContentModel }",
                      QUrl(QStringLiteral("qrc:/scene/Scene.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    EXPECT_EQ(root->property("manager").value<QObject*>(), &manager);
    auto* content = qobject_cast<ContentModel*>(root->property("content").value<QObject*>());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->deviceCount(), 0);
    manager.refreshDevices();
    EXPECT_TRUE(SpinUntil([&] { return content->deviceCount() == 1; }));
  }
  // The manager is a local, so the shared pointer is cleared before it would dangle.
  DeviceManager::setShared(nullptr);
}

TEST(FduiDeviceManager, QuittingDoesNotWaitOutTheRetriesOfAnUnreachableService) {
  // A port that refuses at once: the fetch spends its time in the pauses between attempts.
  int port = 0;
  {
    // Opening a server and closing it again yields a port number on which nothing listens.
    qyx::testing::LoopbackHttp closed([](httplib::Server&) {});
    port = closed.port();
  }
  qyx::testing::WriteFile(qyx::testing::ProcessHome().ConfigPath(), "{\"port\": " + std::to_string(port) + "}");
  auto manager = std::make_unique<DeviceManager>();
  manager->refreshDevices();
  // The second ask comes on top of the first, so quitting has to drop a repeated request as well
  // as the running fetch.
  manager->refreshDevices();
  SpinFor(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  manager.reset();
  // Times the manager's destruction alone, which has to cut short a pause between attempts instead
  // of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Disabled wins over press, and press over hover. The widths fit the argument plus 44 with a floor
// of 136: 92 gives exactly 136, 200 gives 244, and 0 is raised to 136.
TEST(FduiWidgetRules, ButtonStateNamesAndImages) {
  struct Case {
    bool disabled, press, hover;
    const char* state;
  };
  const Case cases[] = {
      {true, true, true, "disable"}, {true, false, false, "disable"}, {false, true, true, "press"},
      {false, true, false, "press"}, {false, false, true, "hover"},   {false, false, false, "normal"},
  };
  for (const auto& c : cases) {
    const auto state = ButtonStateName(c.disabled, c.press, c.hover);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(ButtonBackgroundImage(state, "left"), std::string("button_background/") + c.state + "/left");
  }
  EXPECT_EQ(ButtonBackgroundImage("hover", "middle"), "button_background/hover/middle");
  EXPECT_EQ(ButtonWidth(0), 136);
  EXPECT_EQ(ButtonWidth(92), 136);
  EXPECT_EQ(ButtonWidth(200), 244);
}

TEST(FduiWidgetRules, CheckboxPicturesAndStatusTexts) {
  const struct {
    bool value;
    Status status;
    const char* name;
  } cases[] = {
      {true, Status::normal, "checkbox/checked/normal"},     {true, Status::hover, "checkbox/checked/hover"},
      {true, Status::pressed, "checkbox/checked/pressed"},   {false, Status::normal, "checkbox/unchecked/normal"},
      {false, Status::hover, "checkbox/unchecked/hover"},    {false, Status::pressed, "checkbox/unchecked/pressed"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckboxImage(c.value, c.status), c.name);

  EXPECT_EQ(StatusFromText("hover"), Status::hover);
  EXPECT_EQ(StatusFromText("pressed"), Status::pressed);
  // Unknown text, a different letter case and empty text give no status instead of falling back to
  // normal.
  EXPECT_EQ(StatusFromText("x"), std::nullopt);
  EXPECT_EQ(StatusFromText("Hover"), std::nullopt);
  EXPECT_EQ(StatusFromText(""), std::nullopt);
}

// The rows fit the rule that y plus view must reach content minus 1: 699 + 300 = 999 is enough for
// 1000, while 698 + 300 = 998 is not. Before layout the view is 0, so a text of 100 does not count
// as read.
TEST(FduiWidgetRules, ScrolledToEndWithinOnePixel) {
  struct Case {
    double content, y, view;
    bool end;
  };
  const Case cases[] = {
      {100, 0, 300, true},      // fits: read once laid out
      {300, 0, 300, true},      // exactly fits
      {1000, 0, 300, false},    // at the top of a long text
      {1000, 699, 300, true},   // one pixel short of the end
      {1000, 698, 300, false},  // two pixels short
      {1000, 700, 300, true},   // at the end
      {100, 0, 0, false},       // not laid out yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrolledToEnd(c.content, c.y, c.view), c.end) << c.content << " " << c.y << " " << c.view;
  }
  // Content exactly as tall as the view needs no scroller; one pixel more does.
  EXPECT_FALSE(ScrollerEnabled(300, 300));
  EXPECT_TRUE(ScrollerEnabled(301, 300));
}

}  // namespace
}  // namespace fdui
