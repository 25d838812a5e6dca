// Notifications by identifier over the desktop notification seam: replacement while the server
// has not answered yet, removal meanwhile, clicks, and the log lines.
#include <gtest/gtest.h>

#include "SharedLibrary/tests/recording_log.h"
#include "zidi/UserNotificationCenter.h"
#include "platform/desktop/testing/fake_notifications.h"

namespace zidi {
namespace {

using platform::desktop::testing::FakeNotifications;
using Id = FakeNotifications::Id;

TEST(UserNotificationCenterTest, AnIdentifierKeepsOneNotificationEvenBeforeTheServerAnswers) {
  FakeNotifications fake;
  // Holds back the server's replies, so the center does not yet know the id it needs to replace or
  // close a notification.
  fake.deferAnswers = true;
  UserNotificationCenter center(fake);
  center.add("6787.lowpower.notification", "K2", "first", "6787");
  center.add("6787.lowpower.notification", "K2", "second", "6787");
  center.add("6787.lowpower.notification", "K2", "third", "6787");
  // Three adds but one request sent: without an id a second request could not name what it
  // replaces and would open another notification.
  EXPECT_EQ(fake.pendingAnswers(), 1u);
  fake.answerPending();
  // The latest content follows, replacing the first in place.
  ASSERT_EQ(fake.pendingAnswers(), 1u);
  fake.answerPending();
  // "second" was never sent, because only the newest content waiting for the answer is kept.
  ASSERT_EQ(fake.shown.size(), 2u);
  EXPECT_EQ(fake.shown[0].body, "first");
  EXPECT_EQ(fake.shown[1].body, "third");
  EXPECT_EQ(fake.shown[1].replacesId, fake.shown[0].id);
  EXPECT_EQ(fake.open(), std::vector<Id>{fake.shown[0].id});
  EXPECT_EQ(center.idOf("6787.lowpower.notification"), fake.shown[0].id);
}

TEST(UserNotificationCenterTest, ARemovalBeforeTheServerAnswersClosesWhatItShows) {
  FakeNotifications fake;
  fake.deferAnswers = true;
  UserNotificationCenter center(fake);
  center.add("6787.showtoast.notification.a", "K2", "DPI 800", "6787");
  center.removeDelivered("6787.showtoast.notification.a");
  // There is no id to close yet, so the removal has to be remembered until the answer brings one.
  EXPECT_TRUE(fake.closes.empty());
  fake.answerPending();
  ASSERT_EQ(fake.shown.size(), 1u);
  EXPECT_EQ(fake.closes, std::vector<Id>{fake.shown[0].id});
  EXPECT_TRUE(fake.open().empty());
  EXPECT_FALSE(center.has("6787.showtoast.notification.a"));
}

TEST(UserNotificationCenterTest, ClicksAskForAPageOnlyForADecimalProductId) {
  struct Case {
    const char* pid;
    bool opens;
  };
  // Accepted are plain ASCII digits from 0 to 65535, the range of 16 bits. 65536 is one too many,
  // "6787 " fails on its trailing space, and the last entry is a non-ASCII digit that a
  // Unicode-aware check would take for a number.
  const Case cases[] = {{"6787", true},  {"65535", true}, {"0", true},     {"65536", false}, {"123456", false},
                        {"", false},     {"-1", false},   {"6787 ", false}, {"0x1a", false},  {"٣", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    FakeNotifications fake;
    UserNotificationCenter center(fake);
    std::vector<QString> pages;
    QObject::connect(&center, &UserNotificationCenter::openDevicePageRequested,
                     [&](const QString& p) { pages.push_back(p); });
    center.add("toast", "K2", "DPI 800", QString::fromUtf8(c.pid));
    // The notification appears even when the product id is unusable; only the click then leads
    // nowhere.
    ASSERT_EQ(fake.shown.size(), 1u);
    // Sent before the real click: if foreign ids were accepted, the valid cases would count two
    // pages instead of one.
    emit fake.clicked(fake.shown[0].id + 100);  // not ours
    emit fake.clicked(fake.shown[0].id);
    EXPECT_EQ(pages.size(), c.opens ? 1u : 0u);
  }
}

TEST(UserNotificationCenterTest, ADismissedNotificationIsShownAnewAndOutcomesAreLogged) {
  auto lines = std::make_shared<vesk::shared::test::RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> logger;
  logger = vesk::shared::test::RecordingLogger(lines, logger);
  FakeNotifications fake;
  UserNotificationCenter center(fake, logger.get());
  center.add("6787.lowpower.notification", "K2", "low", "6787");
  // After this the old id is no longer on screen, so the center must forget it and not try to
  // replace it.
  emit fake.closed(fake.shown[0].id);  // the user dismissed it
  center.add("6787.lowpower.notification", "K2", "low", "6787");
  ASSERT_EQ(fake.shown.size(), 2u);
  // An id of 0 asks the server for a new notification instead of a replacement.
  EXPECT_EQ(fake.shown[1].replacesId, 0u);
  fake.serverPresent = false;
  center.add("6802.lowpower.notification", "M1", "low", "6802");
  // A notification that could not be shown must not be kept as delivered under its identifier.
  EXPECT_FALSE(center.has("6802.lowpower.notification"));
  vesk::shared::VESKLog::flush();
  EXPECT_TRUE(lines->waitForLineContaining(" Notification scheduled immediately."));
  EXPECT_TRUE(lines->waitForLineContaining(" Error scheduling notification: no notification server"));
}

}  // namespace
}  // namespace zidi
