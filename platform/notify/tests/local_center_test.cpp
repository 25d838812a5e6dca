/*
 * Checks the two centres that work without a bus: LocalCenter, whose post runs the observers on
 * the calling thread before it returns, and FakeCenter, which records posts and calls observers
 * only through deliver. Because delivery is synchronous, single-threaded tests can look at the
 * outcome right after the call without waiting. Gates, atomics and extra threads appear only where
 * a callback has to overlap a removal or where several threads post at once. An observer stays
 * registered only while its token lives, so the tests keep tokens in locals even when they never
 * use them again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/notify/notify.h"
#include "delivery_recorder.h"

namespace platform::notify {
namespace {

using test::Gate;
using test::Recorder;

TEST(LocalCenter, PostCallsObserversOfThatNameInOrderBeforeReturning) {
  LocalCenter center;
  // Needs no lock: the callbacks run inside post, on this same thread.
  std::vector<std::string> calls;
  auto first = center.observe("com.vesk.qyx.event.a", [&](const std::string& name, const UserInfo&) {
    calls.push_back("first " + name);
  });
  auto other = center.observe("com.vesk.qyx.event.b", [&](const std::string& name, const UserInfo&) {
    calls.push_back("other " + name);
  });
  auto second = center.observe("com.vesk.qyx.event.a", [&](const std::string& name, const UserInfo&) {
    calls.push_back("second " + name);
  });
  ASSERT_TRUE(first.ok() && other.ok() && second.ok());

  ASSERT_TRUE(center.post("com.vesk.qyx.event.a").ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"first com.vesk.qyx.event.a",
                                             "second com.vesk.qyx.event.a"}));
  // A prefix or an extension of a name is another name.
  ASSERT_TRUE(center.post("com.vesk.qyx.event").ok());
  ASSERT_TRUE(center.post("com.vesk.qyx.event.a.x").ok());
  EXPECT_EQ(calls.size(), 2u);
}

TEST(LocalCenter, UserInfoArrivesUnchangedOnThePostingThread) {
  LocalCenter center;
  Recorder recorder;
  auto token = center.observe("n", recorder.callback());
  ASSERT_TRUE(token.ok());
  const UserInfo info{{"message", Value("{\"sn\":\"X1\"}")},
                      {"value", Value(37.5)},
                      {"nested", Value(Dictionary{{"on", Value(false)}})}};
  ASSERT_TRUE(center.post("n", info).ok());
  // Read without waitFor, which is part of the check: the delivery has to be there as soon as post
  // returns.
  auto got = recorder.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].userInfo, info);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

// A registration can end in three ways: by remove(), when the token goes out of scope, and when
// another token is assigned over it. Each observer here gets exactly one post before its end,
// which gives 3 calls; the fourth post must add none.
TEST(LocalCenter, RemovedObserverIsNeverCalledAgain) {
  LocalCenter center;
  int calls = 0;
  auto counting = [&](const std::string&, const UserInfo&) { ++calls; };

  auto byRemove = center.observe("n", counting);
  ASSERT_TRUE(center.post("n").ok());
  byRemove->remove();
  EXPECT_FALSE(byRemove->active());
  {
    auto byScope = center.observe("n", counting);
    ASSERT_TRUE(center.post("n").ok());
  }
  auto byAssign = center.observe("n", counting);
  ASSERT_TRUE(center.post("n").ok());
  *byAssign = Observer();
  ASSERT_TRUE(center.post("n").ok());
  EXPECT_EQ(calls, 3);
}

TEST(LocalCenter, ObserverCanRemoveItselfFromItsCallback) {
  LocalCenter center;
  int calls = 0;
  Observer self;
  auto token = center.observe("n", [&](const std::string&, const UserInfo&) {
    ++calls;
    self.remove();  // must not wait for itself
  });
  // The token exists only once observe has returned, so it is moved to where the callback can
  // reach it before anything is posted.
  self = std::move(*token);
  ASSERT_TRUE(center.post("n").ok());
  ASSERT_TRUE(center.post("n").ok());
  EXPECT_EQ(calls, 1);
}

TEST(LocalCenter, ObserverRemovedByAnEarlierOneInTheSamePostIsSkipped) {
  LocalCenter center;
  Observer later;
  bool laterCalled = false;
  // Captures `later` while it is still empty; it is filled below, before the post. The removal
  // then happens while that post is already going through its observers, so it must take effect
  // for the current round and not only for the next.
  auto earlier = center.observe("n", [&](const std::string&, const UserInfo&) { later.remove(); });
  later = center.observe("n", [&](const std::string&, const UserInfo&) {
    laterCalled = true;
  }).value();
  ASSERT_TRUE(center.post("n").ok());
  EXPECT_FALSE(laterCalled);
}

TEST(LocalCenter, RemovalWaitsForACallbackRunningOnAnotherThread) {
  LocalCenter center;
  Gate entered, release;
  std::atomic<bool> callbackFinished{false};
  std::atomic<bool> removeReturned{false};
  auto token = center.observe("n", [&](const std::string&, const UserInfo&) {
    entered.open();
    release.waitOpen();
    callbackFinished = true;
  });
  // The local centre runs the callback on the posting thread, and this callback blocks at the
  // gate, so posting needs a thread of its own.
  std::thread poster([&] { (void)center.post("n"); });
  // Without this wait the removal could come before the callback has started, and there would be
  // nothing for it to wait for.
  ASSERT_TRUE(entered.waitOpen());

  std::thread remover([&] {
    token->remove();
    removeReturned = true;
  });
  // Give a wrong removal time to return early; a right one stays blocked however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removeReturned.load());
  release.open();
  remover.join();
  poster.join();
  EXPECT_TRUE(callbackFinished.load());
  EXPECT_TRUE(removeReturned.load());
}

TEST(LocalCenter, ThrowingObserverDoesNotStopTheOthers) {
  LocalCenter center;
  Recorder after;
  auto thrower = center.observe("n", [](const std::string&, const UserInfo&) {
    throw std::runtime_error("observer broke");
  });
  auto next = center.observe("n", after.callback());
  // An exception in an observer is not a failure of the post: the status stays ok and the next
  // observer is still called.
  EXPECT_TRUE(center.post("n").ok());
  EXPECT_EQ(after.deliveries().size(), 1u);
}

TEST(LocalCenter, TokenMayOutliveItsCentre) {
  Observer token;
  {
    LocalCenter center;
    // Moved out of the inner scope, so the centre is destroyed first and remove() has to work
    // without it.
    token = center.observe("n", [](const std::string&, const UserInfo&) {}).value();
  }
  token.remove();
  EXPECT_FALSE(token.active());
}

TEST(LocalCenter, PostsFromManyThreadsWhileObserversComeAndGo) {
  LocalCenter center;
  std::atomic<int> steady{0};
  // Stays registered throughout, so it must be called for every post: 4 threads times 300 posts is
  // 1200, however many other observers come and go meanwhile.
  auto keeper = center.observe("n", [&](const std::string&, const UserInfo&) { ++steady; });
  constexpr int kThreads = 4, kPosts = 300;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) (void)center.post("n", {{"i", Value(i)}});
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The token dies at the end of each pass, so this registers and removes an observer 200 times
    // while the posts run. The callback reads the user information so that a delivery during the
    // removal really touches it.
    auto passing = center.observe("n", [](const std::string&, const UserInfo& info) {
      volatile auto copy = info.at("i").asInt64();
      (void)copy;
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(steady.load(), kThreads * kPosts);
}

TEST(Centres, RejectEmptyNamesAndNamesWithNul) {
  LocalCenter local;
  FakeCenter fake;
  // The length of 10 covers "com.vesk", the NUL and the "x"; without it the string would stop at
  // the NUL and be an ordinary name.
  const std::string bad[] = {std::string(), std::string("com.vesk\0x", 10)};
  // Both centres are used through the Center interface, so the same rule on names is checked for
  // each.
  for (Center* center : std::initializer_list<Center*>{&local, &fake}) {
    for (const auto& name : bad) {
      EXPECT_FALSE(center->post(name).ok());
      auto token = center->observe(name, [](const std::string&, const UserInfo&) {});
      EXPECT_FALSE(token.ok());
      EXPECT_FALSE(token.error().empty());
    }
  }
  // A refused post must not show up among the recorded ones either.
  EXPECT_TRUE(fake.posts().empty());
}

TEST(FakeCenter, RecordsPostsWithoutDeliveringThem) {
  FakeCenter center;
  Recorder recorder;
  auto token = center.observe("com.vesk.qyx.event.device.connected", recorder.callback());
  ASSERT_TRUE(center.post("com.vesk.qyx.event.device.connected", {{"message", Value("{}")}}).ok());
  ASSERT_TRUE(center.post("com.vesk.qyx.event.hardware.stopobserver").ok());
  EXPECT_EQ(center.posts(),
            (std::vector<FakeCenter::Posted>{
                {"com.vesk.qyx.event.device.connected", {{"message", Value("{}")}}},
                {"com.vesk.qyx.event.hardware.stopobserver", {}}}));
  // The observer is registered for a name that was posted, yet hears nothing: this centre keeps
  // post and delivery apart.
  EXPECT_TRUE(recorder.deliveries().empty());
  center.clearPosts();
  EXPECT_TRUE(center.posts().empty());
}

TEST(FakeCenter, DeliverReachesObserversOfThatNameOnly) {
  FakeCenter center;
  Recorder a, b;
  auto ta = center.observe("a", a.callback());
  auto tb = center.observe("b", b.callback());
  EXPECT_EQ(center.observerCount("a"), 1u);
  center.deliver("a", {{"value", Value(12.5)}});
  ASSERT_EQ(a.deliveries().size(), 1u);
  EXPECT_EQ(a.deliveries()[0].userInfo, (UserInfo{{"value", Value(12.5)}}));
  EXPECT_TRUE(b.deliveries().empty());
  ta->remove();
  EXPECT_EQ(center.observerCount("a"), 0u);
  // Delivering to a name without observers is allowed and leaves the earlier count at 1.
  center.deliver("a");
  EXPECT_EQ(a.deliveries().size(), 1u);
}

TEST(FakeCenter, FailNextPostFailsOnceAndRecordsNothing) {
  FakeCenter center;
  center.failNextPost("bus gone");
  auto status = center.post("n");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "bus gone");
  EXPECT_TRUE(center.posts().empty());
  // The failure is used up by one post; the next succeeds and is the only one recorded.
  EXPECT_TRUE(center.post("n").ok());
  EXPECT_EQ(center.posts().size(), 1u);
}

}  // namespace
}  // namespace platform::notify
