// The battery list: merging a fetched device list, overlapping reloads, routing of updates, and
// the release of dropped records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "zidi/Model/DevicePowerManager.h"
#include "SharedLibrary/tests/recording_log.h"
#include "zidi/UserNotificationCenter.h"
#include "platform/desktop/testing/fake_notifications.h"
#include "platform/desktop/testing/qt_wait.h"

namespace zidi {
namespace {

using platform::desktop::testing::FakeNotifications;
using platform::desktop::testing::SpinUntil;
using vesk::shared::ConnectionType;
using vesk::shared::Device;
using vesk::shared::DeviceType;

// The product id is a number here, while the records hold it as text, so a device listed as 6787
// is later looked up as "6787". Fields not set here keep the defaults of Device.
Device Listed(std::int64_t pid, std::string name, ConnectionType connection = ConnectionType::usb) {
  Device device;
  device.type = DeviceType::keyboard;
  device.productID = pid;
  device.name = std::move(name);
  device.connectionType = connection;
  return device;
}

// A device-list fetch that waits for the test to hand it its answer (or for a stop).
class ScriptedFetch {
 public:
  // The returned callable captures this, so the ScriptedFetch must outlive it. The tests declare
  // the fetch before the manager, which is therefore destroyed first.
  DevicePowerManager::Fetch function() {
    return [this](std::stop_token stop) { return next(std::move(stop)); };
  }
  // Answers queue up and each one ends a single fetch. An answer may come before the fetch has
  // begun to wait, because next() checks the queue before it sleeps.
  void answer(std::vector<Device> list) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(list));
    changed_.notify_all();
  }
  // Counts fetches that have been entered, including one still waiting, so a test can be sure that
  // a fetch is in flight before it goes on.
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Blocks away from the test's thread, which has to go on running to call answer().
  std::vector<Device> next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++started_;
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mutex_);
      changed_.notify_all();
    });
    // The wait releases the mutex while it sleeps; otherwise answer() and started() would block
    // for as long as the fetch does.
    changed_.wait(lock, [&] { return !answers_.empty() || stop.stop_requested(); });
    // A queued answer wins over a stop. The empty list is returned when a stop ended the wait with
    // nothing queued.
    if (answers_.empty()) return {};
    auto list = std::move(answers_.front());
    answers_.pop_front();
    return list;
  }

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<std::vector<Device>> answers_;
  int started_ = 0;
};

// Keeps order and duplicates, so comparing the result checks the sequence of the list as well as
// its members.
std::vector<QString> Pids(const DevicePowerList& list) {
  std::vector<QString> pids;
  for (const auto& record : list) pids.push_back(record->pid());
  return pids;
}

// Calls the merge directly, without a fetch or an event loop. Kept records are compared by
// pointer, because a copy with equal fields would not be the same record to whoever holds it.
TEST(DevicePowerManagerTest, MergeKeepsTheFirstRecordOfEachListedProductInListOrder) {
  auto record = [](const char* pid, const char* name) {
    return std::make_shared<DevicePower>(pid, name, ConnectionType::usb);
  };
  const auto a = record("6787", "K2");
  const auto a2 = record("6787", "K2 again");
  const auto b = record("6802", "M1");
  struct Case {
    const char* name;
    DevicePowerList current;
    std::vector<Device> list;
    // Per entry of the result: the current record it must be, or null for a new one.
    std::vector<std::shared_ptr<DevicePower>> want;
  };
  const std::vector<Case> cases = {
      {"all new", {}, {Listed(6787, "K2"), Listed(6802, "M1", ConnectionType::bluetooth)}, {nullptr, nullptr}},
      {"kept despite a new name and connection", {a}, {Listed(6787, "Renamed", ConnectionType::vorn)}, {a}},
      {"unlisted dropped, order of the list", {a, b}, {Listed(6802, "M1"), Listed(6787, "K2")}, {b, a}},
      {"a listed twice is the same record twice", {a}, {Listed(6787, "K2"), Listed(6787, "K2")}, {a, a}},
      {"two new records for a pid listed twice", {}, {Listed(6787, "K2"), Listed(6787, "K2")}, {nullptr, nullptr}},
      {"the first of two current records", {a, a2}, {Listed(6787, "K2")}, {a}},
      {"empty list", {a, b}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Device*> made;
    const auto merged = DevicePowerManager::mergeDevicePowers(c.list, c.current, [&](const Device& d) {
      made.push_back(&d);
      return std::make_shared<DevicePower>(QString::number(d.productID), QString::fromStdString(d.name),
                                           d.connectionType);
    });
    // Stops the test on a wrong size, since the loop below uses the same index for the merged,
    // wanted and listed entries.
    ASSERT_EQ(merged.size(), c.want.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i]->pid(), QString::number(c.list[i].productID));
      if (c.want[i]) {
        EXPECT_EQ(merged[i], c.want[i]) << i;
        EXPECT_EQ(merged[i]->name(), c.want[i]->name());
      } else {
        for (const auto& old : c.current) EXPECT_NE(merged[i], old) << i;
        EXPECT_EQ(merged[i]->name(), QString::fromStdString(c.list[i].name));
        EXPECT_EQ(merged[i]->connectionType(), c.list[i].connectionType);
      }
    }
    // Applies to the cases that begin without current records and list two devices. With 6787
    // listed twice, the merge matches against the current records and not against those it has
    // just made, so two separate records result.
    if (c.want.size() == 2 && !c.want[0]) {
      EXPECT_NE(merged[0], merged[1]);
    }
  }
}

TEST(DevicePowerManagerTest, OverlappingReloadsRunOneAtATimeAndTheLastListWins) {
  ScriptedFetch fetch;
  DevicePowerManager manager({fetch.function()});
  int changes = 0;
  QObject::connect(&manager, &DevicePowerManager::devicesChanged, [&] { ++changes; });

  manager.reloadDevices();
  // The first fetch must be running before the next three calls, so that they overlap it and
  // collapse into one queued reload.
  ASSERT_TRUE(SpinUntil([&] { return fetch.started() == 1; }));
  manager.reloadDevices();
  manager.reloadDevices();
  manager.reloadDevices();
  EXPECT_TRUE(manager.reloadInFlight());
  EXPECT_TRUE(manager.reloadQueued());

  // The first fetch read the list before the mouse came.
  fetch.answer({Listed(6787, "K2")});
  ASSERT_TRUE(SpinUntil([&] { return changes == 1; }));
  EXPECT_EQ(Pids(manager.devices()), std::vector<QString>{"6787"});
  // Held to show below that the second merge keeps this very object and does not build an equal
  // one.
  const auto keyboard = manager.devices()[0];
  // The queued reload starts once the first list is applied; one for all three asks.
  ASSERT_TRUE(SpinUntil([&] { return fetch.started() == 2; }));
  EXPECT_FALSE(manager.reloadQueued());

  // An update while the second fetch runs survives its merge.
  manager.updatePowerData({"6787", 57});
  // 6787 is already in the list, so its record stays and still has the 57 it was given during the
  // fetch; 6802 is new and is added after it.
  fetch.answer({Listed(6787, "K2"), Listed(6802, "M1", ConnectionType::wireless)});
  ASSERT_TRUE(SpinUntil([&] { return changes == 2; }));
  EXPECT_EQ(Pids(manager.devices()), (std::vector<QString>{"6787", "6802"}));
  EXPECT_EQ(manager.devices()[0], keyboard);
  EXPECT_EQ(keyboard->state().power, 57);
  EXPECT_FALSE(manager.reloadInFlight());
  // Leaves time for a surplus fetch to show itself. Four calls to reloadDevices() must end as two
  // fetches and two changes.
  platform::desktop::testing::SpinFor(std::chrono::milliseconds(50));
  EXPECT_EQ(fetch.started(), 2);
  EXPECT_EQ(changes, 2);
}

TEST(DevicePowerManagerTest, UpdatesReachTheFirstRecordOfTheirPidOnly) {
  auto lines = std::make_shared<vesk::shared::test::RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> logger;
  logger = vesk::shared::test::RecordingLogger(lines, logger);
  ScriptedFetch fetch;
  DevicePowerManager manager({fetch.function(), nullptr, {}, logger.get()});
  manager.reloadDevices();
  // The list starts empty, so the pid listed twice yields two records, and the update for 6787 has
  // two candidates.
  fetch.answer({Listed(6787, "K2"), Listed(6787, "K2"), Listed(6802, "M1")});
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 3; }));
  const auto first = manager.devices()[0];
  const auto second = manager.devices()[1];
  ASSERT_NE(first, second);

  manager.updatePowerData({"6787", 57});
  manager.updatePowerData({"06787", 10});  // pids compare as text
  manager.updatePowerData({"9999", 10});
  EXPECT_EQ(first->state().power, 57);
  // -1 is the power of a record that has had no update, so it shows that neither the second 6787
  // nor 6802 was touched.
  EXPECT_EQ(second->state().power, -1);
  EXPECT_EQ(manager.findDevicePower("6802")->state().power, -1);
  EXPECT_EQ(manager.findDevicePower("06787"), nullptr);
  // Log lines are flushed and waited for before the snapshot below is taken, as the checks search
  // that copy and would miss a line written later.
  vesk::shared::VESKLog::flush();
  EXPECT_TRUE(lines->waitForLineContaining("DBG "));
  const auto all = lines->lines();
  auto has = [&](const std::string& text) {
    for (const auto& line : all) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The text has to match the logged line letter for letter, spelling included, and the newline
  // pins its end.
  EXPECT_TRUE(has(" Update deivce power data where pid is 6787\n"));
  EXPECT_TRUE(has(" Device not found at updatePowerData, pid 06787\n"));
  EXPECT_TRUE(has(" Device not found at updatePowerData, pid 9999\n"));
}

TEST(DevicePowerManagerTest, ADroppedDeviceTakesItsLowBatteryNotificationAlong) {
  FakeNotifications fake;
  UserNotificationCenter center(fake);
  ScriptedFetch fetch;
  DevicePowerManager manager({fetch.function(), &center, "Battery low"});
  manager.reloadDevices();
  fetch.answer({Listed(6787, "K2"), Listed(6802, "M1")});
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 2; }));
  // The first true after creation is silent, false resets the flag, and the second true shows the
  // notification. Three updates therefore give one notification.
  for (bool low : {true, false, true}) {
    manager.updatePowerData({"6802", 20, std::nullopt, std::nullopt, low});
  }
  ASSERT_EQ(fake.shown.size(), 1u);
  EXPECT_EQ(fake.shown[0].title, "M1");
  EXPECT_EQ(fake.shown[0].body, "Battery low");

  manager.reloadDevices();
  // 6802 is missing from this list, so the merge drops its record. The test keeps no pointer to
  // it, which would hold the record alive and its notification open.
  fetch.answer({Listed(6787, "K2")});
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 1; }));
  EXPECT_EQ(fake.closes, std::vector<FakeNotifications::Id>{fake.shown[0].id});
}

// No answer is queued, so the stop from the manager's destructor is what ends the waiting fetch.
TEST(DevicePowerManagerTest, DestroyingTheManagerStopsAFetchInFlight) {
  ScriptedFetch fetch;
  {
    DevicePowerManager manager({fetch.function()});
    manager.reloadDevices();
    ASSERT_TRUE(SpinUntil([&] { return fetch.started() == 1; }));
  }
  // Getting here is the check: leaving the block above means that the destructor returned although
  // the fetch had no answer.
  SUCCEED();
}

}  // namespace
}  // namespace zidi
