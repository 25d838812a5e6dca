/*
 * Checks, on real daemon processes, that the session address follows the lifetime of nested buses
 * and that two buses do not hear each other. The first test relies on scopes: each bus replaces
 * the environment variable when it starts, and leaving its scope must bring back the previous
 * address and end its process. The second creates a centre right after each bus starts, then posts
 * on both and inspects what the recorders kept.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "delivery_recorder.h"

namespace platform::notify {
namespace {

std::string Environment() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An unset variable gives a null pointer, which must not reach std::string; the marker also
  // tells unset from empty.
  return value ? value : "<unset>";
}

TEST(PrivateBus, PointsTheSessionAddressAtItsDaemonAndRestoresIt) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/outer", 1);
  pid_t outerPid = 0, innerPid = 0;
  {
    auto outer = PrivateBus::Start();
    ASSERT_TRUE(outer.ok()) << outer.error();
    outerPid = (*outer)->pid();
    EXPECT_EQ(Environment(), (*outer)->address());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ((*outer)->address().rfind("unix:", 0), 0u) << (*outer)->address();
    {
      auto inner = PrivateBus::Start();
      ASSERT_TRUE(inner.ok()) << inner.error();
      innerPid = (*inner)->pid();
      EXPECT_NE((*inner)->address(), (*outer)->address());
      EXPECT_EQ(Environment(), (*inner)->address());
    }
    EXPECT_EQ(Environment(), (*outer)->address());
    // The inner daemon is gone (and reaped), the outer one still answers.
    EXPECT_EQ(::kill(innerPid, 0), -1);
    EXPECT_EQ(::kill(outerPid, 0), 0);
  }
  EXPECT_EQ(Environment(), "unix:path=/nonexistent/outer");
  EXPECT_EQ(::kill(outerPid, 0), -1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(PrivateBus, BusesAreIsolatedFromEachOther) {
  // Each centre connects to the bus the environment names when it is created.
  auto first = PrivateBus::Start();
  ASSERT_TRUE(first.ok()) << first.error();
  auto onFirst = DistributedCenter::Create();
  auto second = PrivateBus::Start();
  ASSERT_TRUE(second.ok()) << second.error();
  auto onSecond = DistributedCenter::Create();
  ASSERT_TRUE(onFirst.ok() && onSecond.ok());
  // Declared before the observers, so destroyed after them: the callbacks hold a pointer to their
  // recorder.
  test::Recorder firstHeard, secondHeard;
  auto a = (*onFirst)->observe("n", firstHeard.callback());
  auto b = (*onSecond)->observe("n", secondHeard.callback());
  ASSERT_TRUE((*onSecond)->post("n", {{"bus", Value(2)}}).ok());
  ASSERT_TRUE((*onFirst)->post("n", {{"bus", Value(1)}}).ok());
  ASSERT_TRUE(firstHeard.waitFor(1));
  ASSERT_TRUE(secondHeard.waitFor(1));
  // Both sent before either check: the one from the other bus would have had time to land.
  ASSERT_TRUE((*onFirst)->post("n", {{"bus", Value(1)}}).ok());
  ASSERT_TRUE(firstHeard.waitFor(2));
  for (const auto& d : firstHeard.deliveries()) EXPECT_EQ(d.userInfo.at("bus"), Value(1));
  for (const auto& d : secondHeard.deliveries()) EXPECT_EQ(d.userInfo.at("bus"), Value(2));
}

}  // namespace
}  // namespace platform::notify
