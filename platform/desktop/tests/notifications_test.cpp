// Desktop notifications against a small notification server (Python) on a private bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/process.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::Output;
using qyx::testing::Process;
using testing::SpinFor;
using testing::SpinUntil;

// Every test gets a private bus and a client connection, but no server: a test that wants one
// calls StartServer(), so the case without a server needs no special setup. The
// DesktopNotifications object is built on first use.
class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    // Qt keeps connections by name, and connectToBus() with a name already in use hands back the
    // old connection. TearDown() therefore drops "notifications-test", or the next test would talk
    // to a bus that is gone.
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "notifications-test"));
    ASSERT_TRUE(connection_->isConnected());
  }
  void TearDown() override {
    // The object built on the connection goes first, then the handle, then Qt's own entry for the
    // name.
    notifications_.reset();
    connection_.reset();
    QDBusConnection::disconnectFromBus("notifications-test");
  }

  void StartServer(bool markup) {
    std::vector<std::string> argv{"/usr/bin/python3", FAKE_NOTIFICATIONS_SERVER};
    if (markup) argv.push_back("--markup");
    auto started = Process::Start(argv, std::nullopt, Output::kCapture);
    ASSERT_TRUE(started);
    server_.reset();
    server_.emplace(std::move(*started));
    // The server prints JSON, so the quotes belong to the line. Waiting for it keeps a test from
    // calling before the server is up, and taking it here leaves NextCall() with recorded calls.
    ASSERT_EQ(server_->ReadLine(), "\"ready\"");
  }
  // The server's next recorded call.
  json NextCall() {
    // No line gives a null value and, with exceptions off, malformed text gives a discarded one.
    // Neither equals an expected object, so the comparison fails instead of parse() throwing.
    const auto line = server_->ReadLine();
    if (!line) return json();
    return json::parse(*line, nullptr, false);
  }
  DesktopNotifications& Notifications() {
    if (!notifications_) notifications_ = MakeDBusNotifications(*connection_);
    return *notifications_;
  }
  // notify() and the id it was given.
  std::optional<DesktopNotifications::Id> Show(const QString& title, const QString& body,
                                               DesktopNotifications::Id replaces = 0) {
    // A separate flag, since an empty id is also an answer: waiting on id would not tell a refusal
    // from no answer yet.
    bool answered = false;
    std::optional<DesktopNotifications::Id> id;
    Notifications().notify(title, body, replaces, [&](std::optional<DesktopNotifications::Id> shown, const QString&) {
      answered = true;
      id = shown;
    });
    EXPECT_TRUE(SpinUntil([&] { return answered; }));
    return id;
  }

  std::unique_ptr<notify::PrivateBus> bus_;
  std::unique_ptr<QDBusConnection> connection_;
  std::unique_ptr<DesktopNotifications> notifications_;
  std::optional<Process> server_;
};

TEST_F(NotificationsTest, SendsTheExactCallsAndReportsClicksAndCloses) {
  StartServer(false);
  std::optional<bool> granted;
  Notifications().requestAuthorization([&](bool g) { granted = g; });
  ASSERT_TRUE(SpinUntil([&] { return granted.has_value(); }));
  EXPECT_TRUE(*granted);
  EXPECT_EQ(NextCall(), json({{"call", "GetCapabilities"}}));

  EXPECT_EQ(Show("K2", "DPI 800"), 1u);
  // Notify comes directly after the one GetCapabilities, so showing must not ask again. In the
  // expected value {"default", ""} stays an array of two strings, while the list of pairs around
  // it becomes an object.
  EXPECT_EQ(NextCall(), json({{"call", "Notify"},
                              {"app_name", "Ferrodock Zidi"},
                              {"replaces_id", 0},
                              {"app_icon", ""},
                              {"summary", "K2"},
                              {"body", "DPI 800"},
                              {"actions", {"default", ""}},
                              {"hints", 0},
                              {"expire_timeout", -1},
                              {"id", 1}}));
  // A replacement keeps the id.
  EXPECT_EQ(Show("K2", "Battery low", 1), 1u);
  const auto replaced = NextCall();
  EXPECT_EQ(replaced["replaces_id"], 1);
  EXPECT_EQ(replaced["body"], "Battery low");

  std::vector<uint> clicks, closes;
  QObject::connect(&Notifications(), &DesktopNotifications::clicked, [&](uint id) { clicks.push_back(id); });
  QObject::connect(&Notifications(), &DesktopNotifications::closed, [&](uint id) { closes.push_back(id); });
  auto click = [&](uint id, const QString& action) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                               "org.vesk.test.Notifications", "Click");
    call << id << action;
    EXPECT_EQ(connection_->call(call).type(), QDBusMessage::ReplyMessage);
  };
  // Both clicks carry id 1, so the count tells them apart: had "other" been reported as well,
  // clicks could hold {1, 1}.
  click(1, "other");
  click(1, "default");
  ASSERT_TRUE(SpinUntil([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<uint>{1});

  Notifications().close(1);
  EXPECT_EQ(NextCall(), json({{"call", "CloseNotification"}, {"id", 1}}));
  ASSERT_TRUE(SpinUntil([&] { return !closes.empty(); }));
  EXPECT_EQ(closes, std::vector<uint>{1});
}

TEST_F(NotificationsTest, BodyIsEscapedOnlyForAServerThatReadsMarkup) {
  const QString body = "<b>Mouse</b> & \"Keys\" 'x'";
  struct Case {
    bool markup;
    const char* sent;
  };
  for (const auto& c : {Case{false, "<b>Mouse</b> & \"Keys\" 'x'"},
                        Case{true, "&lt;b&gt;Mouse&lt;/b&gt; &amp; &quot;Keys&quot; &#39;x&#39;"}}) {
    SCOPED_TRACE(c.markup);
    // A new object has to ask the new server for its capabilities; the old one could go on with
    // what it learnt from the last server.
    notifications_.reset();
    server_.reset();
    StartServer(c.markup);
    ASSERT_TRUE(Show("Title <i>", body));
    // Show() alone triggers the question here, ahead of Notify, as no authorisation was requested.
    EXPECT_EQ(NextCall(), json({{"call", "GetCapabilities"}}));
    const auto sent = NextCall();
    EXPECT_EQ(sent["body"], c.sent);
    EXPECT_EQ(sent["summary"], "Title <i>");
  }
}

TEST_F(NotificationsTest, WithoutAServerNothingIsShownAndAuthorisationIsDenied) {
  std::optional<bool> granted;
  Notifications().requestAuthorization([&](bool g) { granted = g; });
  ASSERT_TRUE(SpinUntil([&] { return granted.has_value(); }));
  EXPECT_FALSE(*granted);
  EXPECT_EQ(Show("K2", "DPI 800"), std::nullopt);

  // A server that comes later is found.
  StartServer(false);
  // The object that just failed is used again, so a failure must not be remembered. Id 1 is the
  // new server's first.
  EXPECT_EQ(Show("K2", "DPI 800"), 1u);
}

TEST_F(NotificationsTest, WithoutABusEveryCallAnswersAtOnce) {
  auto none = MakeDBusNotifications(QDBusConnection(QStringLiteral("never-connected")));
  std::optional<bool> granted;
  bool answered = false;
  none->requestAuthorization([&](bool g) { granted = g; });
  none->notify("K2", "DPI 800", 0, [&](auto id, const QString&) { answered = !id; });
  none->close(1);
  // No wait comes before these checks: the callbacks must have run inside the calls. An unset
  // granted differs from false, so this also fails when no answer came.
  EXPECT_EQ(granted, false);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace platform::desktop
