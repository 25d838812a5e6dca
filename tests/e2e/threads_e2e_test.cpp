// The real service and the real simulator at rest, read from /proc: each long-lived thread of
// the service carries a name of what it does, and neither program wakes up while nothing
// happens (the simulator serves a blocked read by waiting on the device and the connection).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/devsim_control.h"
#include "tests/support/thread_activity.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ThreadsE2ETest : public qyx::e2e::E2ETest {
 protected:
  // Two keyboards and a mouse by cable, and a receiver holding a keyboard and a mouse; the
  // service up and every device announced.
  void StartFiveDevices() {
    StartDevsim();
    if (HasFatalFailure()) return;
    notices_.Start({kConnected});
    for (const json& plug : qyx::testing::FiveDevicePlugs()) Ctl(plug);
    StartService();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qyx::testing::WaitFor([&] { return notices_.Named(kConnected).size() >= 5; }, 30s))
        << "the service announced " << notices_.Named(kConnected).size() << " of five devices";
  }

  void TearDown() override {
    notices_.Stop();
    E2ETest::TearDown();
  }

  static constexpr char kConnected[] = "com.vesk.qyx.event.device.connected";
  qyx::e2e::NoticeRecorder notices_;
};

TEST_F(ThreadsE2ETest, EveryThreadOfTheServiceIsNamed) {
  StartFiveDevices();
  if (HasFatalFailure()) return;
  const pid_t pid = service_->pid();
  std::map<std::string, int> names;
  for (pid_t tid : qyx::testing::ThreadsOf(pid)) {
    if (tid == pid) continue;  // the main thread keeps the program's name
    const auto name = qyx::testing::ThreadName(pid, tid);
    if (!name) continue;  // ended meanwhile
    ++names[*name];
    EXPECT_NE(*name, "qyx-service") << "thread " << tid << " has no name of its own";
  }
  for (const char* expected : {"usb-reader", "http-worker", "http-idle", "dbus", "stop-signals", "interceptor",
                               "hw-observer", "websocket", "sim-hotplug"}) {
    EXPECT_EQ(names.count(expected), 1u) << "no thread named " << expected;
  }
}

// The service waits on its devices through the simulator; over two quiet seconds neither
// program wakes up more than once or twice (before, the simulator served each blocked read in
// 50 ms slices: about 60 wake-ups a second with five devices).
TEST_F(ThreadsE2ETest, TheSimulatorAndTheServiceSleepAtRest) {
  StartFiveDevices();
  if (HasFatalFailure()) return;
  // Arrivals settle first (their queries end); a window with no more than the odd wake-up shows
  // up within the limit, or the programs keep waking.
  qyx::testing::ThreadActivity devsim, service;
  EXPECT_TRUE(qyx::testing::WaitFor(
      [&] {
        devsim = qyx::testing::ProcessActivityDuring(devsim_->pid(), 2s);
        return devsim.wakeups <= 2;
      },
      20s))
      << "the simulator woke " << devsim.wakeups << " times in 2 s at rest";
  EXPECT_TRUE(qyx::testing::WaitFor(
      [&] {
        service = qyx::testing::ProcessActivityDuring(service_->pid(), 2s);
        return service.wakeups <= 2;
      },
      20s))
      << "the service woke " << service.wakeups << " times in 2 s at rest";
}

}  // namespace
