// The X11 backend against a private Xvfb: what a client window receives, the keymap after typed
// text, the interceptor's grabs and the show-desktop request.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/input/testing/x_display.h"
#include "platform/input/x11_input.h"
#include "tests/support/thread_activity.h"
#include "tests/support/wait_for.h"

namespace platform::input {
namespace {

using testing::KeyClient;
using testing::KeyRecord;
using namespace std::chrono_literals;

// The interceptor on a thread of its own, whose id it tells.
class InterceptorThread {
 public:
  explicit InterceptorThread(X11Input& input)
      : thread_([this, &input](std::stop_token stop) {
          tid_ = ::gettid();
          input.RunInterceptor(stop);
          ended_ = true;
        }) {}
  pid_t Tid() {
    EXPECT_TRUE(qyx::testing::WaitFor([this] { return tid_.load() != 0; }));
    return tid_;
  }
  // Asks it to stop and waits up to `limit` for it to end; false when it did not.
  bool StopWithin(std::chrono::milliseconds limit) {
    thread_.request_stop();
    const bool ended = qyx::testing::WaitFor([this] { return ended_.load(); }, limit);
    if (ended) thread_.join();
    return ended;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// Runs `work` on a thread and waits up to `limit` for it: false when it has not returned by then
// (the thread is left blocked, and whatever `work` owns with it).
bool ReturnsWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    *done = true;
  });
  if (!qyx::testing::WaitFor([&] { return done->load(); }, limit)) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = testing::Xvfb::Start();
    ASSERT_TRUE(xvfb_) << "Xvfb (package xvfb) must be installed";
    client_ = std::make_unique<KeyClient>(xvfb_->display());
    ASSERT_TRUE(client_->ok());
    input_ = std::make_unique<X11Input>(xvfb_->display().c_str());
    ASSERT_TRUE(input_->ready());
  }
  void TearDown() override {
    input_.reset();
    client_.reset();
    xvfb_.reset();
  }

  // Sends X and waits for its release: everything sent before it has been delivered by then.
  void Marker() {
    auto releases = [this] {
      size_t n = 0;
      for (const auto& k : client_->Keys()) n += !k.press && k.keysym == XK_x;
      return n;
    };
    const size_t before = releases();
    const uint16_t x[] = {7};
    input_->CombinationKey(x);
    ASSERT_TRUE(qyx::testing::WaitFor([&] { return releases() > before; }));
  }
  std::vector<KeyRecord> Presses(KeySym sym) {
    std::vector<KeyRecord> out;
    for (const auto& k : client_->Keys()) {
      if (k.press && k.keysym == sym) out.push_back(k);
    }
    return out;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<KeyClient> client_;
  std::unique_ptr<X11Input> input_;
};

TEST_F(X11InputTest, CombinationPressesInOrderAndReleasesInReverse) {
  const uint16_t keys[] = {55, 56, 1};  // Command (Super), Shift, S
  input_->CombinationKey(keys);
  ASSERT_TRUE(client_->WaitForKey([](const KeyRecord& k) { return !k.press && k.keysym == XK_Super_L; }));
  std::vector<std::pair<bool, KeySym>> got;
  for (const auto& k : client_->Keys()) got.emplace_back(k.press, k.keysym);
  const std::vector<std::pair<bool, KeySym>> want{{true, XK_Super_L}, {true, XK_Shift_L}, {true, XK_s},
                                                  {false, XK_s},      {false, XK_Shift_L}, {false, XK_Super_L}};
  EXPECT_EQ(got, want);
  // S arrived with Shift held (and Super, on whichever modifier carries it).
  EXPECT_TRUE(client_->Keys()[2].state & ShiftMask);
}

TEST_F(X11InputTest, ShortcutIsControlPlusTheKey) {
  input_->PostSystemFunctionKey(8);  // Command+C means Control+C
  ASSERT_TRUE(client_->WaitForKey([](const KeyRecord& k) { return !k.press && k.keysym == XK_c; }));
  auto c = Presses(XK_c);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].state & ControlMask);
}

TEST_F(X11InputTest, TypedTextArrivesAndTheKeymapIsTheSameAfterwards) {
  const auto before = testing::KeyboardMapping(xvfb_->display());
  ASSERT_FALSE(before.empty());
  input_->TypeUnicodeText("\xC3\xA9\xF0\x9F\x98\x80" "a");  // é, U+1F600, a
  ASSERT_TRUE(client_->WaitForKey([](const KeyRecord& k) { return !k.press && k.keysym == XK_a; }));
  std::vector<KeySym> typed;
  for (const auto& k : client_->Keys()) {
    if (k.press) typed.push_back(k.keysym);
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_eacute, 0x0101F600, XK_a}));
  EXPECT_EQ(testing::KeyboardMapping(xvfb_->display()), before);
  // Text that is not UTF-8 types nothing; the keymap stays as it was.
  client_->Clear();
  input_->TypeUnicodeText("\xC3");
  Marker();
  EXPECT_EQ(client_->Keys().size(), 2u);  // the marker's press and release only
  EXPECT_EQ(testing::KeyboardMapping(xvfb_->display()), before);
}

TEST_F(X11InputTest, InterceptorSwallowsControlQOnlyWhileItsFlagIsSet) {
  std::jthread interceptor([this](std::stop_token stop) { input_->RunInterceptor(stop); });
  const uint16_t ctrl_shift_q[] = {59, 56, 12};
  const uint16_t caps[] = {57};

  input_->SetCommandAndQDisabled(1);
  input_->PostSystemFunctionKey(12);  // Control+Q: swallowed
  input_->CombinationKey(caps);       // Caps Lock on
  input_->PostSystemFunctionKey(12);  // Control+Q with Caps Lock: swallowed too
  input_->CombinationKey(caps);       // Caps Lock off
  input_->CombinationKey(ctrl_shift_q);
  Marker();
  auto q = Presses(XK_q);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].state & (ControlMask | ShiftMask), unsigned{ControlMask | ShiftMask});

  client_->Clear();
  input_->SetCommandAndQDisabled(0);
  input_->PostSystemFunctionKey(12);
  Marker();
  q = Presses(XK_q);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].state & (ControlMask | ShiftMask), unsigned{ControlMask});
}

TEST_F(X11InputTest, InterceptorSwallowsAltTabOnlyWhileItsFlagIsSet) {
  input_->SetCommandAndTabDisabled(1);
  input_->PostSystemFunctionKey(48);  // Alt+Tab: swallowed
  Marker();
  EXPECT_TRUE(Presses(XK_Tab).empty());
  input_->SetCommandAndTabDisabled(0);
  input_->PostSystemFunctionKey(48);
  Marker();
  ASSERT_EQ(Presses(XK_Tab).size(), 1u);
  EXPECT_TRUE(Presses(XK_Tab)[0].state & Mod1Mask);
}

TEST_F(X11InputTest, InterceptorSleepsUntilItsStopAndEndsAtOnce) {
  input_->SetCommandAndQDisabled(1);
  InterceptorThread interceptor(*input_);
  const pid_t tid = interceptor.Tid();
  Marker();  // the interceptor has drained the grab connection once by now
  const auto idle = qyx::testing::ActivityDuring(::getpid(), tid, 1s);
  ASSERT_TRUE(idle);
  EXPECT_LE(idle->wakeups, 1u) << "an idle interceptor wakes up";
  // A swallowed key wakes it (it reads the event) and it sleeps again.
  input_->PostSystemFunctionKey(12);
  Marker();
  EXPECT_TRUE(Presses(XK_q).empty());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(interceptor.StopWithin(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(X11InputTest, ShowDesktopAsksTheWindowManagerAndToggles) {
  testing::ShowDesktopWatcher wm(xvfb_->display());
  ASSERT_TRUE(wm.ok());
  input_->ShowDesktop();
  EXPECT_EQ(wm.NextShowRequest(), 1);
  EXPECT_EQ(wm.Property(), 1);
  input_->ShowDesktop();  // shown: the second press gives the windows back
  EXPECT_EQ(wm.NextShowRequest(), 0);
}

// The X server goes away under a running interceptor (the session ends): the interceptor waits
// for its stop without spinning, every call returns without reaching the display, and the
// destructor lets go of the broken connections instead of waiting in Xlib for ever.
TEST(X11InputDisplayGoneTest, AServerThatWentAwayHoldsNothingUp) {
  auto xvfb = testing::Xvfb::Start();
  ASSERT_TRUE(xvfb) << "Xvfb (package xvfb) must be installed";
  auto input = std::make_unique<X11Input>(xvfb->display().c_str());
  ASSERT_TRUE(input->ready());
  input->SetCommandAndQDisabled(1);
  auto interceptor = std::make_unique<InterceptorThread>(*input);
  const pid_t tid = interceptor->Tid();

  xvfb.reset();
  EXPECT_TRUE(qyx::testing::WaitFor([&] { return !input->ready(); })) << "the broken connection went unnoticed";
  const auto after = qyx::testing::ActivityDuring(::getpid(), tid, 500ms);
  ASSERT_TRUE(after);
  EXPECT_LT(after->cpu_ns, 50'000'000u) << "the interceptor spins on the hung-up connection";
  EXPECT_LE(after->wakeups, 1u);

  X11Input* raw = input.get();
  const bool calls_returned = ReturnsWithin(
      [raw] {
        const uint16_t keys[] = {59, 12};
        raw->PostSystemFunctionKey(12);
        raw->CombinationKey(keys);
        raw->TypeUnicodeText("a");
        raw->ShowDesktop();
        raw->SetCommandAndQDisabled(0);
        raw->SetCommandAndTabDisabled(1);
      },
      10s);
  EXPECT_TRUE(calls_returned) << "a call waits on the broken connection";
  const bool stopped = interceptor->StopWithin(10s);
  EXPECT_TRUE(stopped);
  if (!calls_returned || !stopped) {
    // Something is still blocked inside: leave it all as it is.
    (void)interceptor.release();
    (void)input.release();
    return;
  }
  interceptor.reset();
  EXPECT_TRUE(ReturnsWithin([raw = input.release()] { delete raw; }, 10s)) << "closing the broken connections blocks";
}

TEST(X11InputNoDisplayTest, DoesNothingWithoutADisplay) {
  X11Input input(":9999");  // nothing listens there
  EXPECT_FALSE(input.ready());
  input.PostSystemFunctionKey(12);
  input.TypeUnicodeText("x");
  input.SetCommandAndQDisabled(1);
  std::jthread task([&](std::stop_token stop) { input.RunInterceptor(stop); });
  task.request_stop();
}

}  // namespace
}  // namespace platform::input
