/*
 * Runs DistributedCenter against a session bus that the fixture starts for each of its tests, so a
 * post leaves through one connection and comes back as a signal on the same or another one.
 * Observers run on the centre's own bus thread while the checks run on the test thread, so tests
 * collect deliveries in a Recorder, or hold a callback at a Gate, and wait before they look. Two
 * tests put another program at the far end, gdbus as sender and a Python script as receiver, so
 * that both directions are checked against something other than this library.
 */
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "delivery_recorder.h"

namespace platform::notify {
namespace {

using qyx::testing::Output;
using qyx::testing::Process;
using qyx::testing::ScopedEnv;
using qyx::testing::WaitFor;
using test::Gate;
using test::Recorder;

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void. A
// failed creation is therefore recorded and comes back as null, and the caller has to check the
// pointer before using it.
std::unique_ptr<DistributedCenter> MakeCenter() {
  auto center = DistributedCenter::Create();
  EXPECT_TRUE(center.ok()) << center.error();
  return center.ok() ? std::move(center).value() : nullptr;
}

// Linux keeps one directory per live thread under /proc/self/task, and the iterator leaves out "."
// and "..", so the number of entries is the number of threads in this process.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

class DistributedCenterTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on bus_ being
  // set.
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  // Belongs to the fixture, so it is destroyed after the test body has returned and the centres in
  // the body's locals are already gone.
  std::unique_ptr<PrivateBus> bus_;
};

// The sender observes the name as well: its own posts have to come back to it over the bus with
// the same values that the other connection sees.
TEST_F(DistributedCenterTest, TypedValuesSurviveTheTripToAnotherConnection) {
  const Dictionary nested{{"deep", Value(Dictionary{{"flag", Value(true)}})},
                          {"empty", Value(Dictionary{})},
                          {"text", Value("inner")}};
  struct Case {
    const char* label;
    UserInfo info;
  };
  // The edges matter here: both ends of the int64 range, a double without a fraction (3.0), an
  // empty text, an empty dictionary, and a dictionary three levels down.
  const Case cases[] = {
      {"empty", {}},
      {"text", {{"message", Value("{\"sn\":\"AB12\",\"pid\":4660}")}, {"utf8", Value("Grüße ⌨")},
                {"blank", Value("")}}},
      {"int64", {{"duration", Value(std::int64_t{2000})},
                 {"min", Value(std::numeric_limits<std::int64_t>::min())},
                 {"max", Value(std::numeric_limits<std::int64_t>::max())}}},
      {"double", {{"value", Value(37.25)}, {"tiny", Value(-1e-300)}, {"whole", Value(3.0)}}},
      {"bool", {{"on", Value(true)}, {"off", Value(false)}}},
      {"nested", {{"kFDPermission", Value(nested)}, {"n", Value(1)}}},
  };

  auto sender = MakeCenter();
  auto receiver = MakeCenter();
  ASSERT_TRUE(sender && receiver);
  Recorder atReceiver, atSender;
  auto r = receiver->observe("com.vesk.qyx.event.test.values", atReceiver.callback());
  auto s = sender->observe("com.vesk.qyx.event.test.values", atSender.callback());
  ASSERT_TRUE(r.ok() && s.ok());

  // All cases are posted before the first wait. Posts from one connection arrive in order, so
  // delivery i belongs to cases[i] in both recorders.
  for (const auto& c : cases) {
    ASSERT_TRUE(sender->post("com.vesk.qyx.event.test.values", c.info).ok()) << c.label;
  }
  ASSERT_TRUE(atReceiver.waitFor(std::size(cases)));
  ASSERT_TRUE(atSender.waitFor(std::size(cases)));
  for (const auto* recorder : {&atReceiver, &atSender}) {
    auto got = recorder->deliveries();
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(cases[i].label);
      EXPECT_EQ(got[i].name, "com.vesk.qyx.event.test.values");
      // The text form makes a mismatch readable in the test output; the comparison after it is the
      // one on the values themselves.
      EXPECT_EQ(Describe(got[i].userInfo), Describe(cases[i].info));
      EXPECT_EQ(got[i].userInfo, cases[i].info);
    }
  }
  // Even the sender's own observer runs on its bus thread, not on the thread that called post.
  EXPECT_EQ(atReceiver.deliveries()[0].thread, receiver->busThreadId());
  EXPECT_EQ(atSender.deliveries()[0].thread, sender->busThreadId());
}

TEST_F(DistributedCenterTest, ObserverHearsOnlyItsOwnName) {
  auto poster = MakeCenter();
  auto listener = MakeCenter();
  ASSERT_TRUE(poster && listener);
  // One observed name is the beginning of the other. The posts below add their common parent, a
  // name that goes on without a dot ("ab") and a sibling, so matching by prefix or by namespace
  // would leave extra names in a recorder.
  Recorder a, b;
  auto ta = listener->observe("com.vesk.qyx.event.a", a.callback());
  auto tb = listener->observe("com.vesk.qyx.event.a.b", b.callback());
  ASSERT_TRUE(ta.ok() && tb.ok());

  // Posts from one connection arrive in order, so once the last one is in, any stray is too.
  for (const char* name : {"com.vesk.qyx.event", "com.vesk.qyx.event.ab", "com.vesk.qyx.event.b",
                           "com.vesk.qyx.event.a.b", "com.vesk.qyx.event.a"}) {
    ASSERT_TRUE(poster->post(name).ok());
  }
  ASSERT_TRUE(a.waitFor(1));
  ASSERT_TRUE(b.waitFor(1));
  EXPECT_EQ(a.names(), std::vector<std::string>{"com.vesk.qyx.event.a"});
  EXPECT_EQ(b.names(), std::vector<std::string>{"com.vesk.qyx.event.a.b"});
}

// In a D-Bus match rule arg0 is the signal's first string argument, which here carries the
// notification name, so the bus itself can filter by name. The rule is only text, so this test
// needs no bus.
TEST(MatchRule, QuotesTheNameAsArgZero) {
  EXPECT_EQ(MatchRuleFor("com.vesk.qyx.event.device.connected"),
            "type='signal',path='/com/vesk/qyx/event',interface='com.vesk.qyx.Event',"
            "member='Post',arg0='com.vesk.qyx.event.device.connected'");
}

TEST_F(DistributedCenterTest, NameCannotWidenItsMatchRule) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Recorder commas, plain;
  // Inside the quotes a comma is just a character, not the start of another rule key.
  auto tc = center->observe("it,member=Other", commas.callback());
  // This name is the part of the other one before its comma. If the comma split the name, the
  // first rule would no longer ask for the full name, and one of the two recorders would end up
  // without its single expected entry.
  auto tp = center->observe("it", plain.callback());
  ASSERT_TRUE(tc.ok()) << tc.error();
  ASSERT_TRUE(tp.ok());
  ASSERT_TRUE(center->post("it").ok());
  ASSERT_TRUE(center->post("it,member=Other", {{"k", Value(1)}}).ok());
  ASSERT_TRUE(commas.waitFor(1));
  ASSERT_TRUE(plain.waitFor(1));
  EXPECT_EQ(commas.names(), std::vector<std::string>{"it,member=Other"});
  EXPECT_EQ(plain.names(), std::vector<std::string>{"it"});

  // Quotes and backslashes are read differently by the bus and by sd-bus, so such names could
  // match the wrong rule: they are refused outright.
  for (const char* name : {"it's", "it\\", "a',arg0='b"}) {
    // Observing and posting must refuse the same names; otherwise a name could be posted that
    // nobody is able to observe.
    EXPECT_FALSE(center->observe(name, [](const std::string&, const UserInfo&) {}).ok()) << name;
    EXPECT_FALSE(center->post(name).ok()) << name;
  }
}

TEST_F(DistributedCenterTest, ObserversOfOneNameAreCalledOnceEachInRegistrationOrder) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  std::mutex callsMutex;
  std::vector<std::string> calls;
  Recorder done;
  // Makes an observer that logs its label followed by the post's "i", for example "first0". The
  // label is captured by value because the parameter is gone by the time the callback runs; the
  // mutex and the list outlive it and are captured by reference.
  auto log = [&](const char* who) {
    return [&, who](const std::string&, const UserInfo& info) {
      std::lock_guard lock(callsMutex);
      calls.push_back(std::string(who) + std::to_string(*info.at("i").asInt64()));
    };
  };
  auto first = center->observe("n", log("first"));
  auto second = center->observe("n", log("second"));
  // Registered last, so once it has seen both posts the two logging observers have finished with
  // both as well, and the list is complete.
  auto last = center->observe("n", done.callback());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(center->post("n", {{"i", Value(i)}}).ok());
  ASSERT_TRUE(done.waitFor(2));
  std::lock_guard lock(callsMutex);
  // All observers get post 0 before any of them gets post 1: the order is by post first, then by
  // registration.
  EXPECT_EQ(calls, (std::vector<std::string>{"first0", "second0", "first1", "second1"}));
}

// The observer callback is a boundary: whatever an observer throws is reported once and stops
// neither the next observer nor the bus thread, for both kinds of centre.
TEST_F(DistributedCenterTest, ThrowingObserversAreReportedOnceAndStopNothing) {
  struct Case {
    const char* label;
    bool distributed;
    std::function<void()> raise;
    const char* line;
  };
  // Each kind of centre gets one exception with a message and one thrown int, which has no what()
  // to report and so must appear as "unknown exception".
  const Case cases[] = {
      {"local, std::exception", false, [] { throw std::runtime_error("observer broke"); },
       "notification observer: observer broke"},
      {"local, other", false, [] { throw 42; }, "notification observer: unknown exception"},
      {"bus, std::exception", true, [] { throw std::runtime_error("observer broke"); },
       "notification observer: observer broke"},
      {"bus, other", true, [] { throw 42; }, "notification observer: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the centres, so it is destroyed after them and the reporter stays in place
    // until they are gone. The collected lines are static and shared by the cases; Take() empties
    // them at the end of each round.
    test::GuardLines lines;
    LocalCenter local;
    auto bus = c.distributed ? MakeCenter() : nullptr;
    Center& center = c.distributed ? static_cast<Center&>(*bus) : static_cast<Center&>(local);
    Recorder after;
    auto thrower = center.observe("n", [&c](const std::string&, const UserInfo&) { c.raise(); });
    // Registered behind the throwing observer: a delivery here shows that the exception did not
    // end the round, and that the report for that post has already been made.
    auto next = center.observe("n", after.callback());
    ASSERT_TRUE(thrower.ok() && next.ok());
    ASSERT_TRUE(center.post("n").ok());
    // The second post shows that the first exception neither ended the bus thread nor unregistered
    // the thrower. Two posts must give exactly two lines.
    ASSERT_TRUE(center.post("n").ok());
    ASSERT_TRUE(after.waitFor(2));
    EXPECT_EQ(test::GuardLines::Take(), (std::vector<std::string>{c.line, c.line}));
  }
}

TEST_F(DistributedCenterTest, ReceivesWhatGdbusEmits) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Recorder recorder;
  auto token = center->observe("com.vesk.qyx.event.hardware.startobserver", recorder.callback());
  auto bare = center->observe("com.vesk.qyx.event.device.wakeup", recorder.callback());
  ASSERT_TRUE(token.ok() && bare.ok());

  // gdbus parses each argument as GVariant text, which is why the names carry their own single
  // quotes inside the C++ string. The result is the exit status, or -1 if the program did not
  // start or Wait gave no status.
  auto emit = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"gdbus", "emit", "--session", "--object-path",
                                  "/com/vesk/qyx/event", "--signal", "com.vesk.qyx.Event.Post"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Process::Start(argv);
    return child ? child->Wait().value_or(-1) : -1;
  };
  ASSERT_EQ(emit({"'com.vesk.qyx.event.hardware.startobserver'", "{'duration': <int64 2000>}"}), 0);
  // Every integer type reads as int64 (a uint64 beyond int64 as a double); dictionaries of any
  // supported value type read as dictionaries; types without a meaning here are left out.
  ASSERT_EQ(emit({"'com.vesk.qyx.event.hardware.startobserver'",
                  "{'y': <byte 7>, 'n': <int16 -3>, 'q': <uint16 65535>, 'i': <int32 -5>, "
                  "'u': <uint32 4000000000>, 't': <uint64 18446744073709551615>, "
                  "'t2': <uint64 5>, 'd': <2.5>, 'b': <true>, 's': <'txt'>, "
                  "'v': <<int32 9>>, 'ss': <{'m': 'n'}>, 'sv': <{'k': <int64 1>}>, "
                  "'o': <objectpath '/x'>, 'as': <['a', 'b']>}"}),
            0);
  // This signal carries the name alone, without a dictionary. It must still be delivered, with
  // empty user information.
  ASSERT_EQ(emit({"'com.vesk.qyx.event.device.wakeup'"}), 0);
  // Both observers write into one recorder, and each gdbus run ends before the next begins, so the
  // three deliveries can be checked by position.
  ASSERT_TRUE(recorder.waitFor(3)) << ::testing::PrintToString(recorder.names());

  auto got = recorder.deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "com.vesk.qyx.event.hardware.startobserver");
  EXPECT_EQ(got[0].userInfo, (UserInfo{{"duration", Value(std::int64_t{2000})}}));
  // 'o' and 'as' are absent because they are left out. 'v' is a variant inside a variant and comes
  // out as the plain 9, 4000000000 is past int32 but fits int64, and the largest uint64 does not
  // fit and becomes a double.
  const UserInfo expected{
      {"y", Value(7)},
      {"n", Value(-3)},
      {"q", Value(65535)},
      {"i", Value(-5)},
      {"u", Value(std::int64_t{4000000000})},
      {"t", Value(18446744073709551615.0)},
      {"t2", Value(5)},
      {"d", Value(2.5)},
      {"b", Value(true)},
      {"s", Value("txt")},
      {"v", Value(9)},
      {"ss", Value(Dictionary{{"m", Value("n")}})},
      {"sv", Value(Dictionary{{"k", Value(1)}})},
  };
  EXPECT_EQ(Describe(got[1].userInfo), Describe(expected));
  EXPECT_EQ(got[2].name, "com.vesk.qyx.event.device.wakeup");
  EXPECT_TRUE(got[2].userInfo.empty());
}

TEST_F(DistributedCenterTest, AnotherProgramSeesTheExactWireForm) {
  // The system python has python3-dbus; another python first on PATH may not.
  auto child = Process::Start(
      {"/usr/bin/python3", NOTIFY_TEST_RECEIVER, "com.vesk.qyx.event.app.permission"}, std::nullopt,
      Output::kCapture);
  ASSERT_TRUE(child);
  // The bus does not keep signals for later subscribers, so nothing may be posted until the script
  // says that it is listening.
  ASSERT_EQ(child->ReadLine(), "ready");

  auto center = MakeCenter();
  ASSERT_TRUE(center);
  const UserInfo info{
      {"kFDPermission",
       Value(Dictionary{{"kBluetooth", Value(true)}, {"kListenEvent", Value(false)}})},
      {"duration", Value(std::int64_t{2000})},
      {"value", Value(0.5)},
      {"message", Value("hello")},
  };
  // Posted first under another name: if the receiver's subscription let it through, the next line
  // read would describe this signal instead of the expected one.
  ASSERT_TRUE(center->post("com.vesk.qyx.event.app.other", {{"x", Value(1)}}).ok());
  ASSERT_TRUE(center->post("com.vesk.qyx.event.app.permission", info).ok());
  // Each value is printed with its D-Bus type code: x for int64, b for boolean, d for double, s
  // for text. This pins the types on the wire as well as the values, and the signature shows one
  // name followed by one dictionary.
  EXPECT_EQ(child->ReadLine(),
            "{\"info\": {\"a{sv}\": {\"duration\": [\"x\", 2000], \"kFDPermission\": "
            "{\"a{sv}\": {\"kBluetooth\": [\"b\", true], \"kListenEvent\": [\"b\", false]}}, "
            "\"message\": [\"s\", \"hello\"], \"value\": [\"d\", 0.5]}}, "
            "\"interface\": \"com.vesk.qyx.Event\", \"member\": \"Post\", "
            "\"name\": \"com.vesk.qyx.event.app.permission\", \"path\": \"/com/vesk/qyx/event\", "
            "\"signature\": \"sa{sv}\"}");
  EXPECT_EQ(child->Wait(), std::optional<int>(0));
}

TEST_F(DistributedCenterTest, CallbacksMayPostObserveAndRemoveFromTheBusThread) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Recorder second;
  Observer self;
  // Declared after the recorder it delivers to, so it is destroyed, and its observer removed,
  // before that recorder goes away.
  Observer added;
  // A plain int is enough: only the bus thread changes it, and the test reads it after a later
  // delivery from that same thread has been waited for.
  int calls = 0;
  auto token = center->observe("first", [&](const std::string&, const UserInfo&) {
    ++calls;
    // Removal normally waits for a running callback. Here the caller is that callback, so waiting
    // would never end.
    self.remove();
    added = center->observe("second", second.callback()).value();
    EXPECT_TRUE(center->post("second", {{"from", Value("callback")}}).ok());
  });
  // The callback removes itself through `self`, so the token has to be moved there before the
  // first post.
  self = std::move(*token);
  ASSERT_TRUE(center->post("first").ok());
  ASSERT_TRUE(second.waitFor(1));
  ASSERT_TRUE(center->post("first").ok());
  // Sent after the second "first" post on the same connection. Once it has arrived, that earlier
  // post has been dealt with too, so a calls value of 1 proves that the removal held.
  ASSERT_TRUE(center->post("second").ok());
  ASSERT_TRUE(second.waitFor(2));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second.deliveries()[0].userInfo, (UserInfo{{"from", Value("callback")}}));
}

TEST_F(DistributedCenterTest, RemovalWaitsForTheRunningCallback) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Gate entered, release;
  std::atomic<bool> callbackFinished{false}, removeReturned{false};
  // Holds the bus thread inside the callback until the test opens `release`. The gate's wait has a
  // time limit, so a failing test does not block here for ever.
  auto token = center->observe("n", [&](const std::string&, const UserInfo&) {
    entered.open();
    release.waitOpen();
    callbackFinished = true;
  });
  ASSERT_TRUE(center->post("n").ok());
  ASSERT_TRUE(entered.waitOpen());
  // Removal needs its own thread: it blocks until the callback ends, and the callback ends only
  // after this test thread opens the gate.
  std::thread remover([&] {
    token->remove();
    removeReturned = true;
  });
  // Give a wrong removal time to return early; a right one stays blocked however long we wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removeReturned.load());
  release.open();
  remover.join();
  EXPECT_TRUE(callbackFinished.load());
}

TEST_F(DistributedCenterTest, ObserverRemovedIsNotCalledForLaterPosts) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Recorder removed, kept;
  auto gone = center->observe("n", removed.callback());
  // Registered after `removed`, so whenever this one has been called for a post, `removed` would
  // already have been called for it. That lets kept.waitFor stand in for waiting on something that
  // must not happen.
  auto stays = center->observe("n", kept.callback());
  ASSERT_TRUE(center->post("n").ok());
  ASSERT_TRUE(kept.waitFor(1));
  gone->remove();
  ASSERT_TRUE(center->post("n").ok());
  ASSERT_TRUE(kept.waitFor(2));
  // The last observer going also drops the match rule; a new one must add it again.
  stays->remove();
  Recorder again;
  auto renewed = center->observe("n", again.callback());
  ASSERT_TRUE(center->post("n").ok());
  ASSERT_TRUE(again.waitFor(1));
  EXPECT_EQ(removed.deliveries().size(), 1u);
  EXPECT_EQ(kept.deliveries().size(), 2u);
}

TEST_F(DistributedCenterTest, DestroyingTheCentreWaitsForItsCallbackAndJoinsItsThread) {
  // Counted once the fixture's bus is up and before the centre exists, so the difference of one
  // below is the centre's own bus thread.
  const std::size_t before = ThreadCount();
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  EXPECT_EQ(ThreadCount(), before + 1);
  Gate entered, release;
  std::atomic<bool> callbackFinished{false}, destroyed{false};
  auto token = center->observe("n", [&](const std::string&, const UserInfo&) {
    entered.open();
    release.waitOpen();
    callbackFinished = true;
  });
  ASSERT_TRUE(center->post("n").ok());
  ASSERT_TRUE(entered.waitOpen());
  // Destroyed from a second thread for the same reason as in the removal test: the destructor has
  // to wait for a callback that only this thread can release.
  std::thread destroyer([&] {
    center.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());
  release.open();
  destroyer.join();
  EXPECT_TRUE(callbackFinished.load());
  // Back to the starting number: the bus thread has been joined, not merely told to stop.
  EXPECT_EQ(ThreadCount(), before);
  token->remove();  // the token outlives its centre harmlessly
}

TEST_F(DistributedCenterTest, RefusesWhatTheWireCannotCarry) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Dictionary deep{{"leaf", Value(1)}};
  // Wraps the leaf 40 times, which makes 41 dictionaries inside one another.
  for (int i = 0; i < 40; ++i) deep = Dictionary{{"d", Value(deep)}};
  struct Case {
    const char* label;
    std::string name;
    UserInfo info;
  };
  // The explicit lengths keep the NUL bytes in these strings; built from a plain literal, "a\0b"
  // would end after "a". D-Bus text is NUL-terminated UTF-8, so it can hold neither a NUL nor the
  // bytes ff fe.
  const Case cases[] = {
      {"empty name", "", {}},
      {"NUL in name", std::string("a\0b", 3), {}},
      {"NUL in text", "n", {{"k", Value(std::string("a\0b", 3))}}},
      {"NUL in key", "n", {{std::string("k\0", 2), Value(1)}}},
      {"invalid UTF-8", "n", {{"k", Value("\xff\xfe")}}},
      {"too deep", "n", deep},
  };
  for (const auto& c : cases) {
    auto status = center->post(c.name, c.info);
    EXPECT_FALSE(status.ok()) << c.label;
    EXPECT_FALSE(status.error().empty()) << c.label;
  }
  EXPECT_FALSE(center->observe("", [](const std::string&, const UserInfo&) {}).ok());
  // The connection is still good afterwards.
  Recorder recorder;
  auto token = center->observe("n", recorder.callback());
  ASSERT_TRUE(center->post("n", {{"k", Value("ok")}}).ok());
  ASSERT_TRUE(recorder.waitFor(1));
}

TEST_F(DistributedCenterTest, PostsFromManyThreadsAllArrive) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  Recorder recorder;
  auto token = center->observe("n", recorder.callback());
  constexpr int kThreads = 4, kPosts = 50;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs; the
    // rest is shared by reference and outlives the joins.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        EXPECT_TRUE(center->post("n", {{"t", Value(t)}, {"i", Value(i)}}).ok());
      }
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(recorder.waitFor(kThreads * kPosts));
  // Each thread's posts arrive in its own order.
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& d : recorder.deliveries()) {
    auto t = *d.userInfo.at("t").asInt64();
    // next[t] is the "i" expected from thread t, starting at 0. Threads may interleave freely, but
    // a lost, repeated or swapped post within one thread breaks its count.
    EXPECT_EQ(*d.userInfo.at("i").asInt64(), next[t]++);
  }
}

TEST_F(DistributedCenterTest, PostFailsOnceTheBusIsGone) {
  auto center = MakeCenter();
  ASSERT_TRUE(center);
  ASSERT_TRUE(center->post("n").ok());
  ::kill(bus_->pid(), SIGKILL);
  // The kill does not wait for the connection to notice, so a few posts may still be accepted. The
  // test therefore polls until one fails.
  EXPECT_TRUE(WaitFor([&] { return !center->post("n").ok(); }));
  EXPECT_FALSE(center->observe("n", [](const std::string&, const UserInfo&) {}).ok());
}

TEST(DistributedCenterNoBus, CreationFailsWithAnErrorValue) {
  // The lambda keeps the changed environment to the Create call alone; the override ends before
  // the result is checked.
  auto center = [] {
    // Nobody listens there; the fallback $XDG_RUNTIME_DIR/bus must not be used either.
    ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qyx-notify-test/bus");
    return DistributedCenter::Create();
  }();
  ASSERT_FALSE(center.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // system's own wording of the reason open.
  EXPECT_EQ(center.error().rfind("cannot connect to the session bus: ", 0), 0u) << center.error();
}

}  // namespace
}  // namespace platform::notify
