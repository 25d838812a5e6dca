// The application bus against a real private session bus: two connections of this process play
// two applications; a small Python program plays an outside one.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <memory>
#include <optional>

#include "platform/desktop/application_bus.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/process.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using qyx::testing::Output;
using qyx::testing::Process;
using testing::SpinFor;
using testing::SpinUntil;

const QString kName = QStringLiteral("com.vesk.test.app");
const QString kPath = QStringLiteral("/com/vesk/test/app");

// Gives each test a bus of its own and as many connections to it as it asks for. The connections
// share the test's thread, so an answer from one to another arrives only while the event loop
// runs, which is why the tests spin instead of blocking.
class ApplicationBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
  }
  void TearDown() override {
    // The bus objects go before the connections they were made from; the private bus itself lasts
    // until the fixture is destroyed.
    buses_.clear();
    for (const auto& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
  }

  // A fresh connection to the private bus, as another application would have.
  ApplicationBus& Connect() {
    // Numbered by the connections made so far: test-0, then test-1. Qt keeps connections by name,
    // so a repeated name would give back the existing connection and not a second application.
    const QString name = QStringLiteral("test-%1").arg(connectionNames_.size());
    connectionNames_.push_back(name);
    const auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), name);
    EXPECT_TRUE(connection.isConnected());
    buses_.push_back(MakeDBusApplicationBus(connection));
    // Stays valid when later calls grow the vector, which moves the pointers and not the objects.
    return *buses_.back();
  }

  // The Python application holding kName; its output on a pipe.
  std::optional<Process> StartHolder(bool ignoreQuit) {
    std::vector<std::string> argv{"/usr/bin/python3", NAME_HOLDER, kName.toStdString(), kPath.toStdString()};
    if (ignoreQuit) argv.push_back("--ignore-quit");
    auto holder = Process::Start(argv, std::nullopt, Output::kCapture);
    // The tests use the holder's name as soon as this returns, so the program must have reported
    // itself ready by then. A failed start and any other first line both give nothing.
    if (!holder || holder->ReadLine() != "ready") return std::nullopt;
    return holder;
  }

  std::unique_ptr<notify::PrivateBus> bus_;
  std::vector<QString> connectionNames_;
  std::vector<std::unique_ptr<ApplicationBus>> buses_;
};

TEST_F(ApplicationBusTest, OneOwnerAndASecondIsToldTakenWithoutQueueing) {
  auto& first = Connect();
  auto& second = Connect();
  EXPECT_FALSE(second.hasOwner(kName));
  EXPECT_EQ(first.ownName(kName), NameOwnership::owned);
  EXPECT_EQ(second.ownName(kName), NameOwnership::taken);
  EXPECT_TRUE(second.hasOwner(kName));
  // Not queued: when the first leaves, the second does not become the owner.
  buses_.front().reset();
  // `first` dangles from here on. Closing its connection makes the bus release the name.
  QDBusConnection::disconnectFromBus(connectionNames_.front());
  // A queued second connection would have inherited the name, and hasOwner would stay true until
  // the limit.
  ASSERT_TRUE(SpinUntil([&] { return !second.hasOwner(kName); }));
}

// One connection exports the object and counts signals while the other calls it. Each count is
// checked only after the loop has run until the answer or the signal arrived.
TEST_F(ApplicationBusTest, CallsOfTheInterfaceReachTheOwnerAsSignals) {
  auto& app = Connect();
  auto& caller = Connect();
  ASSERT_EQ(app.ownName(kName), NameOwnership::owned);
  ASSERT_TRUE(app.exportApplication(kPath));
  int activations = 0, quits = 0;
  QStringList unknown;
  QObject::connect(&app, &ApplicationBus::activateRequested, [&] { ++activations; });
  QObject::connect(&app, &ApplicationBus::quitRequested, [&] { ++quits; });
  QObject::connect(&app, &ApplicationBus::unknownActionRequested, [&](const QString& a) { unknown << a; });

  std::optional<bool> activated, quitAnswered;
  caller.activate(kName, kPath, [&](bool ok) { activated = ok; });
  ASSERT_TRUE(SpinUntil([&] { return activated.has_value(); }));
  EXPECT_TRUE(*activated);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(quits, 0);

  caller.quit(kName, kPath, [&](bool ok) { quitAnswered = ok; });
  ASSERT_TRUE(SpinUntil([&] { return quitAnswered.has_value(); }));
  EXPECT_EQ(quits, 1);

  // Without a callback the quit is only sent.
  caller.quit(kName, kPath);
  ASSERT_TRUE(SpinUntil([&] { return quits == 2; }));

  // Open brings it forward too; another action is only told.
  const auto conn = QDBusConnection(connectionNames_.back());
  // Sent as raw messages from the caller's connection, the last one made. The argument types
  // matter: a string list and a variant map marshal as `asa{sv}`, the signature of Open in the
  // freedesktop interface.
  auto open = QDBusMessage::createMethodCall(kName, kPath, kApplicationInterface, "Open");
  open << QStringList{} << QVariantMap{};
  // Both ends live on this thread: the calls go out without waiting for their answers.
  EXPECT_TRUE(conn.send(open));
  auto other = QDBusMessage::createMethodCall(kName, kPath, kApplicationInterface, "ActivateAction");
  other << QString("preferences") << QVariantList{} << QVariantMap{};
  EXPECT_TRUE(conn.send(other));
  // Two activations: the earlier activate() and this Open. That quits is still 2 below shows that
  // "preferences" was not taken for the quit action.
  ASSERT_TRUE(SpinUntil([&] { return activations == 2 && unknown.size() == 1; }));
  EXPECT_EQ(unknown, QStringList{"preferences"});
  EXPECT_EQ(quits, 2);

  // An application that is not there: the answer says so.
  std::optional<bool> missing;
  caller.activate("com.vesk.test.absent", kPath, [&](bool ok) { missing = ok; });
  ASSERT_TRUE(SpinUntil([&] { return missing.has_value(); }));
  EXPECT_FALSE(*missing);
}

// Covers three waits in turn: one that reaches its limit, one answered when the name appears, and
// one for a name already owned.
TEST_F(ApplicationBusTest, WaitForOwnerEndsWhenTheNameAppearsOrAtTheLimit) {
  auto& waiter = Connect();
  std::optional<bool> early;
  QElapsedTimer clock;
  clock.start();
  waiter.waitForOwner(kName, 300ms, [&](bool ok) { early = ok; });
  ASSERT_TRUE(SpinUntil([&] { return early.has_value(); }));
  EXPECT_FALSE(*early);
  // Ten milliseconds under the limit, so a timer firing slightly early still passes.
  EXPECT_GE(clock.elapsed(), 290);

  std::optional<bool> later;
  int calls = 0;
  waiter.waitForOwner(kName, 10s, [&](bool ok) {
    later = ok;
    ++calls;
  });
  // Started after the wait began, so the wait has to notice the name appearing and cannot rely on
  // a first look.
  auto holder = StartHolder(false);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(SpinUntil([&] { return later.has_value(); }));
  EXPECT_TRUE(*later);

  // Already owned: at once, and only one answer for each wait.
  std::optional<bool> owned;
  waiter.waitForOwner(kName, 10s, [&](bool ok) { owned = ok; });
  ASSERT_TRUE(SpinUntil([&] { return owned.has_value(); }));
  EXPECT_TRUE(*owned);
  // `calls` counts the answers of the second wait alone; running the loop longer gives a repeated
  // answer the chance to show up.
  SpinFor(100ms);
  EXPECT_EQ(calls, 1);
}

// Runs one holder that obeys the quit request and one that ignores it. Both must print the
// request, so the signal is seen to come second and only for the holder that stayed.
TEST_F(ApplicationBusTest, TerminateAsksToQuitAndSignalsOnlyAnOwnerThatStays) {
  struct Case {
    bool ignoresQuit;
    TerminateOutcome outcome;
    const char* lastLine;
  };
  // For the obeying holder the last line is the request itself, which both rounds check; only the
  // other round reads a further line.
  for (const auto& c : {Case{false, TerminateOutcome::gone, "ActivateAction quit"},
                        Case{true, TerminateOutcome::signalled, "SIGTERM"}}) {
    SCOPED_TRACE(c.ignoresQuit ? "ignores quit" : "quits");
    auto& caller = Connect();
    auto holder = StartHolder(c.ignoresQuit);
    ASSERT_TRUE(holder);
    std::optional<TerminateOutcome> outcome;
    caller.terminate(kName, kPath, [&](TerminateOutcome o) { outcome = o; }, 400ms);
    ASSERT_TRUE(SpinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(holder->ReadLine(), "ActivateAction quit");
    if (c.ignoresQuit) {
      EXPECT_EQ(holder->ReadLine(), c.lastLine);
    }
    // The signalled holder is expected to end with status 0 as well.
    EXPECT_EQ(holder->Wait(5s), 0);
    // The next round starts another holder of the same name, so the bus must have dropped this one
    // first.
    ASSERT_TRUE(SpinUntil([&] { return !caller.hasOwner(kName); }));
  }
}

TEST_F(ApplicationBusTest, WithoutABusEveryCallSaysSoAndNothingBlocks) {
  // A QDBusConnection for a name that was never connected is a disconnected object, so this needs
  // no bus to be stopped.
  auto bus = MakeDBusApplicationBus(QDBusConnection(QStringLiteral("never-connected")));
  EXPECT_FALSE(bus->connected());
  EXPECT_EQ(bus->ownName(kName), NameOwnership::noBus);
  EXPECT_FALSE(bus->exportApplication(kPath));
  EXPECT_FALSE(bus->hasOwner(kName));
  std::optional<bool> activated, waited;
  std::optional<TerminateOutcome> terminated;
  bus->activate(kName, kPath, [&](bool ok) { activated = ok; });
  bus->waitForOwner(kName, 10s, [&](bool ok) { waited = ok; });
  bus->terminate(kName, kPath, [&](TerminateOutcome o) { terminated = o; });
  // No event loop has run since the calls, so the callbacks must have been called inside them; an
  // answer put off until later would leave these optionals empty.
  EXPECT_EQ(activated, false);
  EXPECT_EQ(waited, false);
  EXPECT_EQ(terminated, TerminateOutcome::noBus);
}

}  // namespace
}  // namespace platform::desktop
