/*
 * Checks what ClaimSingleInstance makes of a bus's answers, with a FakeApplicationBus that is told
 * how to answer and records the names asked for and the activations sent. A test sets up the fake,
 * adjusts the values from Request() and checks the returned InstanceClaim, mostly along with the
 * record. A taken name leads down one of two paths: activating the running instance, or asking
 * again until the name is free, a stop is requested or nameWait runs out.
 */
#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "platform/desktop/testing/fake_application_bus.h"

namespace platform::desktop {
namespace {

using testing::FakeApplicationBus;
using namespace std::chrono_literals;

const QString kName = QStringLiteral("com.example.App");
const QString kPath = QStringLiteral("/com/example/App");

SingleInstanceRequest Request() {
  SingleInstanceRequest request;
  request.name = kName;
  request.path = kPath;
  // A short pause keeps the tests that ask repeatedly for the name fast.
  request.retryPause = 1ms;
  return request;
}

TEST(SingleInstanceTest, TheNameDecidesWhoRunsAndWhoIsActivated) {
  struct Case {
    const char* what;
    bool busPresent;
    NameOwnership answer;
    bool activateRunning;
    InstanceClaim expected;
    std::size_t activations;
  };
  const Case cases[] = {
      {"free name", true, NameOwnership::owned, true, InstanceClaim::first, 0},
      {"no bus", false, NameOwnership::owned, true, InstanceClaim::noBus, 0},
      {"bus refused", true, NameOwnership::noBus, true, InstanceClaim::noBus, 0},
      {"taken, plain start", true, NameOwnership::taken, true, InstanceClaim::running, 1},
      {"taken, quiet start", true, NameOwnership::taken, false, InstanceClaim::running, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApplicationBus bus;
    bus.busPresent = c.busPresent;
    bus.ownAnswer = c.answer;
    bus.setOwner(kName, c.answer == NameOwnership::taken);
    auto request = Request();
    request.activateRunning = c.activateRunning;
    EXPECT_EQ(ClaimSingleInstance(bus, request), c.expected);
    // ownedNames records requests, not successes: the refused and taken rows hold the name too,
    // once each.
    EXPECT_EQ(bus.ownedNames, std::vector<QString>{kName});
    ASSERT_EQ(bus.activations.size(), c.activations);
    if (c.activations) {
      EXPECT_EQ(bus.activations[0], (FakeApplicationBus::Call{kName, kPath}));
    }
    EXPECT_TRUE(bus.exportedPaths.empty());
  }
}

// An answer that comes at once ends the wait at once, not after activateWait.
TEST(SingleInstanceTest, AnImmediateAnswerDoesNotWaitOut) {
  FakeApplicationBus bus;
  bus.ownAnswer = NameOwnership::taken;
  bus.setOwner(kName);
  auto request = Request();
  request.activateWait = 30s;
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(ClaimSingleInstance(bus, request), InstanceClaim::running);
  // Far above an immediate answer and far below the 30 s of activateWait, so a slow machine passes
  // and a full wait does not.
  EXPECT_LT(clock.elapsed(), 10000);
}

TEST(SingleInstanceTest, AnAsynchronousCallerHearsTheAnswer) {
  FakeApplicationBus bus;
  bus.ownAnswer = NameOwnership::taken;
  bus.setOwner(kName);
  auto request = Request();
  std::vector<bool> answers;
  request.activated = [&answers](bool answered) { answers.push_back(answered); };
  EXPECT_EQ(ClaimSingleInstance(bus, request), InstanceClaim::running);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(SingleInstanceTest, ARelaunchWaitsForItsPredecessorToLetGo) {
  FakeApplicationBus bus;
  bus.ownAnswer = NameOwnership::taken;
  auto request = Request();
  request.activateRunning = false;
  request.nameWait = 60s;
  int polls = 0;
  // The poll doubles as the predecessor letting go. After the first request, polls 1, 2 and 3 are
  // each followed by another; the one after the third gets the name, which makes the 4 entries
  // below.
  request.stopRequested = [&] {
    if (++polls == 3) bus.ownAnswer = NameOwnership::owned;
    return false;
  };
  EXPECT_EQ(ClaimSingleInstance(bus, request), InstanceClaim::first);
  EXPECT_EQ(bus.ownedNames.size(), 4u);
}

TEST(SingleInstanceTest, ARelaunchEndsOnAStopOrWhenTheWaitRunsOut) {
  FakeApplicationBus bus;
  bus.ownAnswer = NameOwnership::taken;
  auto request = Request();
  request.activateRunning = false;
  request.nameWait = 60s;
  request.stopRequested = [] { return true; };
  EXPECT_EQ(ClaimSingleInstance(bus, request), InstanceClaim::stopped);

  // The same bus still says taken; with no stop, 20 ms of retries end in running. activateRunning
  // is false for both claims, so neither may activate the owner.
  request.nameWait = 20ms;
  request.stopRequested = [] { return false; };
  EXPECT_EQ(ClaimSingleInstance(bus, request), InstanceClaim::running);
  EXPECT_TRUE(bus.activations.empty());
}

}  // namespace
}  // namespace platform::desktop
