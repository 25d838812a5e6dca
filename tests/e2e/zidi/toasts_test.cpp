// Toasts as desktop notifications and their clicks.
#include <set>

#include "tests/e2e/zidi/fixture.h"

namespace zidi_e2e {

// Toasts: one notification each, closed 1.5 s later; without a pid nothing. A click opens the
// device page: after 300 ms when the UI host runs, once its name is owned when it had to start.
TEST_F(ZidiE2ETest, ToastsAndTheirClicks) {
  StartNotificationServer();
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  const UserInfo toast{{"deviceName", "K2"}, {"message", "DPI 800"}, {"pid", "6787"}};

  recorder_.Post(Event("showtoast"), {{"deviceName", "K2"}, {"message", "DPI 800"}});
  recorder_.Post(Event("showtoast"), toast);
  auto first = NextCall("Notify");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first["app_name"], "Ferrodock Zidi");
  EXPECT_EQ(first->first["summary"], "K2");
  EXPECT_EQ(first->first["body"], "DPI 800");
  EXPECT_EQ(first->first["actions"], json::array({"default", ""}));
  EXPECT_EQ(first->first["expire_timeout"], -1);
  const std::uint32_t firstId = first->first["id"];
  // A click while the UI host is not running: it is started, and asked for the page once it owns
  // its name.
  Click(firstId);
  auto closed = NextCall("CloseNotification");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first["id"], firstId);
  EXPECT_GE(closed->second - first->second, 1300ms);
  EXPECT_LE(closed->second - first->second, 2500ms);
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("devicepage.open")).empty(); }));
  EXPECT_NE(UILog().find("ready"), std::string::npos);
  EXPECT_EQ(recorder_.Named(Event("devicepage.open"))[0].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));

  // Two toasts, two notifications; a click with the host running: the page 300 ms later.
  recorder_.Post(Event("showtoast"), toast);
  recorder_.Post(Event("showtoast"), toast);
  auto second = NextCall("Notify");
  auto third = NextCall("Notify");
  ASSERT_TRUE(second && third);
  EXPECT_NE(second->first["id"], third->first["id"]);
  EXPECT_NE(second->first["id"], firstId);
  const auto clicked = Clock::now();
  Click(second->first["id"]);
  ASSERT_TRUE(WaitFor([&] { return recorder_.Named(Event("devicepage.open")).size() == 2; }));
  EXPECT_GE(recorder_.Named(Event("devicepage.open"))[1].at - clicked, 290ms);
  EXPECT_EQ(recorder_.Named(Event("devicepage.open"))[1].userInfo, (UserInfo{{"kOpenDevicePagePid", "6787"}}));
  std::set<std::uint32_t> closedIds;
  for (int i = 0; i < 2; ++i) {
    auto c = NextCall("CloseNotification");
    ASSERT_TRUE(c);
    closedIds.insert(c->first["id"].get<std::uint32_t>());
  }
  EXPECT_EQ(closedIds, (std::set<std::uint32_t>{second->first["id"], third->first["id"]}));
  EXPECT_FALSE(NextCall("Notify", 500ms));  // the toast without a pid showed nothing
}

}  // namespace zidi_e2e
