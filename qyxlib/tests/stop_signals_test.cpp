/*
 * Checks how StopSignals receives SIGINT and SIGTERM, for both ways of catching them and for both
 * ways of reading them. Each table row runs through EXPECT_EXIT in a child process, so its verdict
 * comes back as an exit code or as the signal that killed the child. The first table sends signals
 * through ReceiveSent and compares what arrives; the second looks at the signals' effect around
 * the object's life and at ending the process by a signal.
 */
#include "qyx/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <vector>

namespace qyx {
namespace {

// Every case runs in a child of its own (a death test): the signals go to that process, and the
// mask and actions it changes end with it.
using Catch = StopSignals::Catch;

constexpr auto kBound = std::chrono::seconds(20);

// Whether `fd` turns readable within the bound.
bool Readable(int fd) {
  // poll gives 0 on a timeout and -1 on an error, so both count as not readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
}

struct Case {
  const char* what;
  Catch how;
  bool watcher;             // a watcher thread calls back, or the owner reads fd()
  std::vector<int> sent;    // sent to the process before anything is read
};

// Sends the case's signals and exits 0 when exactly they were received.
[[noreturn]] void ReceiveSent(const Case& c) {
  // Sets, because the order in which two signals arrive is not part of the check.
  const std::set<int> wanted(c.sent.begin(), c.sent.end());
  std::set<int> got;
  if (c.watcher) {
    // The promise and the set are declared before the object whose watcher uses them, so they
    // outlive it.
    std::promise<void> all;
    std::set<int> seen;  // the watcher thread's
    StopSignals signals(c.how, [&](int signal) {
      // A repeated signal fails the insert, so the promise is set only once; a second set_value
      // would throw.
      if (seen.insert(signal).second && seen == wanted) all.set_value();
    });
    if (!signals.ok()) std::_Exit(2);
    for (int signal : c.sent) ::kill(::getpid(), signal);
    if (all.get_future().wait_for(kBound) != std::future_status::ready) std::_Exit(3);
    // The promise is set only when seen equals wanted, so there is no need to read the watcher's
    // set from this thread.
    got = wanted;
  } else {
    StopSignals signals(c.how);
    if (!signals.ok()) std::_Exit(2);
    for (int signal : c.sent) ::kill(::getpid(), signal);
    // One wake-up may stand for several signals, so take() is called until it gives nothing before
    // the next poll. After a timeout the loop ends with too few signals and the child exits 1.
    while (got.size() < wanted.size() && Readable(signals.fd())) {
      while (auto signal = signals.take()) got.insert(*signal);
    }
    // With the wanted signals in hand, one more would be a surplus and gets its own exit code.
    if (signals.take()) std::_Exit(4);
  }
  std::_Exit(got == wanted ? 0 : 1);
}

TEST(StopSignals, DeliverEachSignalOutsideAHandler) {
  const std::vector<Case> cases = {
      {"blocked, read by the owner", Catch::kBlocked, false, {SIGTERM}},
      {"blocked, read by the owner, both signals", Catch::kBlocked, false, {SIGINT, SIGTERM}},
      {"blocked, called back", Catch::kBlocked, true, {SIGINT}},
      {"blocked, called back, both signals", Catch::kBlocked, true, {SIGTERM, SIGINT}},
      {"handled, read by the owner", Catch::kHandled, false, {SIGINT}},
      {"handled, read by the owner, both signals", Catch::kHandled, false, {SIGTERM, SIGINT}},
      {"handled, called back", Catch::kHandled, true, {SIGTERM}},
  };
  for (const Case& c : cases) {
    // The empty pattern accepts whatever the child prints; only the way it ends counts.
    EXPECT_EXIT(ReceiveSent(c), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

// What the signals do around the object's life.
struct Afterwards {
  const char* what;
  std::function<void()> run;  // ends the process
  std::function<bool(int)> expected;
};

TEST(StopSignals, LeaveTheSignalsAsTheOwnerExpects) {
  const std::vector<Afterwards> cases = {
      {"blocked: a signal after the end stays pending",
       [] {
         { StopSignals signals; }
         ::kill(::getpid(), SIGTERM);
         sigset_t pending;
         sigpending(&pending);
         // Were SIGTERM not blocked here, its default action would kill the child before this
         // line.
         std::_Exit(sigismember(&pending, SIGTERM) == 1 ? 0 : 1);
       },
       ::testing::ExitedWithCode(0)},
      {"handled: the default action is back after the end",
       [] {
         { StopSignals signals(Catch::kHandled); }
         ::raise(SIGTERM);
         std::_Exit(1);
       },
       ::testing::KilledBySignal(SIGTERM)},
      {"handled: an ignored signal is ignored again after the end",
       [] {
         ::signal(SIGINT, SIG_IGN);
         { StopSignals signals(Catch::kHandled); }
         ::raise(SIGINT);
         // Reached only when SIGINT is ignored, as its default action would have ended the child
         // at raise.
         std::_Exit(0);
       },
       ::testing::ExitedWithCode(0)},
      {"handled: a second catch at the same time is refused",
       [] {
         StopSignals first(Catch::kHandled);
         StopSignals second(Catch::kHandled);
         std::_Exit(first.ok() && !second.ok() && !second.error().empty() ? 0 : 1);
       },
       ::testing::ExitedWithCode(0)},
      {"the watcher ends at once with no signal",
       [] {
         const auto start = std::chrono::steady_clock::now();
         { StopSignals signals(Catch::kBlocked, [](int) { std::_Exit(1); }); }
         std::_Exit(std::chrono::steady_clock::now() - start < kBound ? 0 : 1);
       },
       ::testing::ExitedWithCode(0)},
      {"blocked: ending as by default ends by the signal",
       [] {
         StopSignals signals;
         // The object is still alive, so the signal has to take effect despite being caught. A
         // call that returned would fail the case, since EXPECT_EXIT wants the process to end.
         StopSignals::EndAsByDefault(SIGTERM);
       },
       ::testing::KilledBySignal(SIGTERM)},
      {"handled: ending as by default ends by the signal",
       [] {
         StopSignals signals(Catch::kHandled);
         StopSignals::EndAsByDefault(SIGINT);
       },
       ::testing::KilledBySignal(SIGINT)},
      {"from the watcher: ending as by default ends by the signal",
       [] {
         StopSignals signals(Catch::kBlocked, [](int signal) { StopSignals::EndAsByDefault(signal); });
         ::kill(::getpid(), SIGTERM);
         // Keeps the child alive while the watcher thread acts; waking up means that no signal
         // ended it.
         std::this_thread::sleep_for(kBound);
         std::_Exit(1);
       },
       ::testing::KilledBySignal(SIGTERM)},
  };
  for (const Afterwards& c : cases) {
    EXPECT_EXIT(c.run(), c.expected, "") << c.what;
  }
}

}  // namespace
}  // namespace qyx
