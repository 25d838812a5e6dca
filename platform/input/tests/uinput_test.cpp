// The uinput backend writes exact input_event streams; the tests hand it a pipe.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/input/key_map.h"
#include "platform/input/uinput_input.h"

namespace platform::input {
namespace {

// An input_event without its time, so that whole streams can be compared with ==.
struct Event {
  uint16_t type;
  uint16_t code;
  int32_t value;
  bool operator==(const Event&) const = default;
};

// GoogleTest prints mismatched events through this; a press of KEY_Q reads {1,16,1}.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

class UinputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without O_NONBLOCK, Written would block on an empty pipe while the write end is open.
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    // The pipe has to exist first, because the constructor calls the maker at once. From then on
    // input_ owns the write end and closes it.
    input_ = std::make_unique<UinputInput>([this]() -> qyx::Result<int> { return fds_[1]; });
  }
  void TearDown() override {
    input_.reset();  // closes the write end
    ::close(fds_[0]);
  }
  // Everything written so far; every event must carry a zero time.
  std::vector<Event> Written() {
    std::vector<Event> out;
    input_event ev;
    // Ends when the drained pipe makes read return -1. Reading consumes the events, so each call
    // gives only what was written since the last one.
    while (::read(fds_[0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      EXPECT_EQ(ev.input_event_sec, 0);
      EXPECT_EQ(ev.input_event_usec, 0);
      out.push_back({ev.type, ev.code, ev.value});
    }
    return out;
  }
  // A key event followed by its SYN_REPORT.
  static std::vector<Event> Keys(std::initializer_list<std::pair<uint16_t, int>> keys) {
    std::vector<Event> out;
    for (auto [code, value] : keys) {
      // {KEY_Q, 1} becomes two events: the press and its SYN_REPORT.
      out.push_back({EV_KEY, code, value});
      out.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<UinputInput> input_;
};

TEST_F(UinputTest, CombinationPressesInOrderAndReleasesInReverse) {
  // Code 63 is skipped without stopping the rest, so four codes give three presses and three
  // releases, twelve events with their reports.
  const uint16_t keys[] = {55, 56, 1, 63};  // Command (Super), Shift, S; Fn has no key here
  input_->CombinationKey(keys);
  EXPECT_EQ(Written(), Keys({{KEY_LEFTMETA, 1},
                             {KEY_LEFTSHIFT, 1},
                             {KEY_S, 1},
                             {KEY_S, 0},
                             {KEY_LEFTSHIFT, 0},
                             {KEY_LEFTMETA, 0}}));
  // An empty combination writes nothing, not even a lone SYN_REPORT.
  input_->CombinationKey({});
  EXPECT_TRUE(Written().empty());
}

TEST_F(UinputTest, ShortcutsUseControlAndAltForTab) {
  // The modifier goes up before the key here, unlike the reverse order of CombinationKey.
  input_->PostSystemFunctionKey(12);  // Command+Q means Control+Q
  EXPECT_EQ(Written(), Keys({{KEY_LEFTCTRL, 1}, {KEY_Q, 1}, {KEY_LEFTCTRL, 0}, {KEY_Q, 0}}));
  input_->PostSystemFunctionKey(48);  // Command+Tab means Alt+Tab
  EXPECT_EQ(Written(), Keys({{KEY_LEFTALT, 1}, {KEY_TAB, 1}, {KEY_LEFTALT, 0}, {KEY_TAB, 0}}));
}

TEST_F(UinputTest, ShowDesktopIsSuperD) {
  input_->ShowDesktop();
  EXPECT_EQ(Written(), Keys({{KEY_LEFTMETA, 1}, {KEY_D, 1}, {KEY_D, 0}, {KEY_LEFTMETA, 0}}));
  // Text and the interceptor need X11: nothing is written.
  input_->TypeUnicodeText("abc");
  input_->SetCommandAndQDisabled(1);
  EXPECT_TRUE(Written().empty());
}

TEST(UinputDeviceTest, NoDeviceMeansNothingPostedAndNoCrash) {
  // The failed maker leaves the descriptor at -1, and the posting calls below return on that
  // before they write.
  UinputInput input([]() -> qyx::Result<int> { return qyx::Error{"/dev/uinput: Permission denied"}; });
  EXPECT_FALSE(input.ready());
  input.PostSystemFunctionKey(12);
  input.ShowDesktop();
  // Here open itself fails, so no ioctl is reached.
  EXPECT_FALSE(MakeUinputKeyboard("/nonexistent/uinput").ok());
}

TEST(KeyMapTest, MacCodesBecomeLinuxKeys) {
  struct Case {
    uint16_t mac, evdev;
  } cases[] = {{0, KEY_A}, {12, KEY_Q}, {48, KEY_TAB}, {55, KEY_LEFTMETA}, {54, KEY_RIGHTMETA}, {59, KEY_LEFTCTRL},
               {58, KEY_LEFTALT}, {56, KEY_LEFTSHIFT}, {53, KEY_ESC}, {74, KEY_MUTE}, {103, KEY_F11},
               {36, KEY_ENTER}, {51, KEY_BACKSPACE}, {117, KEY_DELETE}, {126, KEY_UP}};
  for (const auto& c : cases) {
    auto m = LookupMacKey(c.mac);
    // Must be an ASSERT, since the next line dereferences m.
    ASSERT_TRUE(m) << c.mac;
    EXPECT_EQ(m->evdev, c.evdev) << c.mac;
  }
  // A code outside the table gives an empty result, which is how CombinationKey knows to leave it
  // out.
  EXPECT_FALSE(LookupMacKey(63));  // Fn
  EXPECT_FALSE(LookupMacKey(0xFFFF));
}

}  // namespace
}  // namespace platform::input
