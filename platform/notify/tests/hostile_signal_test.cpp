// Post signals as any program on the session bus may send them: oversized, crowded, deep or odd
// ones are dropped before they are decoded, with a log line, and the next signal still arrives.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "delivery_recorder.h"
#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "platform/notify/wire_reader.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace platform::notify {
namespace {

using internal::kMaxUserInfoBytes;
using internal::kMaxUserInfoEntries;

constexpr const char* kName = "com.vesk.qyx.event.hardware.cpuusage";

// Standard error (where the centre logs) into a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_.path() + "/stderr") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string Text() const { return qyx::testing::ReadFile(path_); }

 private:
  qyx::testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// A connection of its own that sends Post signals built entry by entry, as another program would.
class RawSender {
 public:
  RawSender() { EXPECT_GE(sd_bus_open_user(&bus_), 0); }
  ~RawSender() { sd_bus_flush_close_unref(bus_); }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  // Sends Post(name, a{sv}) whose entries `fill` appends inside the open dictionary.
  void send(const std::string& name, const std::function<void(sd_bus_message*)>& fill) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_, &m, "/com/vesk/qyx/event", "com.vesk.qyx.Event", "Post"), 0);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(m, &sd_bus_message_unref);
    ASSERT_GE(sd_bus_message_append(m, "s", name.c_str()), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    fill(m);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_send(bus_, m, nullptr), 0);
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }
  void sendValue(double value) {
    send(kName, [&](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "{sv}", "value", "d", value), 0); });
  }

 private:
  sd_bus* bus_ = nullptr;
};

// `count` entries "k0", "k1"... of int64 values beside "value".
std::function<void(sd_bus_message*)> Keys(std::size_t count) {
  return [count](sd_bus_message* m) {
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "value", "d", 0.99), 0);
    for (std::size_t i = 1; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_GE(sd_bus_message_append(m, "{sv}", key.c_str(), "x", static_cast<std::int64_t>(i)), 0);
    }
  };
}

class HostileSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
    sender_ = std::make_unique<RawSender>();
    auto center = DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    center_ = std::move(center).value();
    auto token = center_->observe(kName, recorder_.callback());
    ASSERT_TRUE(token.ok()) << token.error();
    token_ = std::move(token).value();
  }
  void TearDown() override {
    token_.remove();
    center_.reset();
    sender_.reset();
  }

  // Sends `fill`'s signal, then a plain value; true when the plain value arrives next (the
  // other one dropped), false when the other arrived.
  bool DroppedBeforeTheNext(const std::function<void(sd_bus_message*)>& fill) {
    const std::size_t before = recorder_.deliveries().size();
    sender_->send(kName, fill);
    sender_->sendValue(0.25);
    if (!recorder_.waitFor(before + 1)) return false;
    const auto got = recorder_.deliveries();
    return got[before].userInfo == UserInfo{{"value", Value(0.25)}};
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DistributedCenter> center_;
  test::Recorder recorder_;
  Observer token_;
  std::unique_ptr<RawSender> sender_;  // made once the bus runs
};

TEST_F(HostileSignalTest, SignalsPastTheBoundsAreDroppedAndTheNextArrives) {
  struct Case {
    const char* label;
    std::function<void(sd_bus_message*)> fill;
    bool dropped;
  };
  const std::string justFits(kMaxUserInfoBytes - 200, 'x');
  const Case cases[] = {
      {"as many entries as allowed", Keys(kMaxUserInfoEntries), false},
      {"one entry more", Keys(kMaxUserInfoEntries + 1), true},
      // (The service's test sends two million; sd-bus under a sanitizer copies a large message
      // once per read, so a tenth of a million keeps this test quick.)
      {"a hundred thousand entries", Keys(100'000), true},
      {"a text within the byte bound",
       [&](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "{sv}", "t", "s", justFits.c_str()), 0); }, false},
      {"a text past the byte bound",
       [&](sd_bus_message* m) {
         const std::string text(kMaxUserInfoBytes, 'x');
         ASSERT_GE(sd_bus_message_append(m, "{sv}", "t", "s", text.c_str()), 0);
       },
       true},
      {"a text array (a type left out) with too many items",
       [&](sd_bus_message* m) {
         ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
         ASSERT_GE(sd_bus_message_append(m, "s", "list"), 0);
         ASSERT_GE(sd_bus_message_open_container(m, 'v', "as"), 0);
         ASSERT_GE(sd_bus_message_open_container(m, 'a', "s"), 0);
         for (std::size_t i = 0; i < kMaxUserInfoEntries + 1; ++i) ASSERT_GE(sd_bus_message_append(m, "s", "i"), 0);
         ASSERT_GE(sd_bus_message_close_container(m), 0);
         ASSERT_GE(sd_bus_message_close_container(m), 0);
         ASSERT_GE(sd_bus_message_close_container(m), 0);
       },
       true},
      {"entries spread over nested dictionaries",
       [&](sd_bus_message* m) {
         for (int outer = 0; outer < 20; ++outer) {
           ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
           ASSERT_GE(sd_bus_message_append(m, "s", ("d" + std::to_string(outer)).c_str()), 0);
           ASSERT_GE(sd_bus_message_open_container(m, 'v', "a{sx}"), 0);
           ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sx}"), 0);
           for (int inner = 0; inner < 20; ++inner) {
             ASSERT_GE(sd_bus_message_append(m, "{sx}", ("k" + std::to_string(inner)).c_str(), std::int64_t{1}), 0);
           }
           ASSERT_GE(sd_bus_message_close_container(m), 0);
           ASSERT_GE(sd_bus_message_close_container(m), 0);
           ASSERT_GE(sd_bus_message_close_container(m), 0);
         }
       },
       true},
  };
  CapturedStderr log;
  for (const auto& c : cases) EXPECT_EQ(DroppedBeforeTheNext(c.fill), c.dropped) << c.label;
  // The first drop is logged at once, with the reason and the sender.
  EXPECT_NE(log.Text().find("Dropped notification " + std::string(kName) + " from :"), std::string::npos)
      << log.Text();
}

TEST_F(HostileSignalTest, AFloodOfDroppedSignalsIsLoggedOnceASecond) {
  CapturedStderr log;
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) sender_->send(kName, Keys(kMaxUserInfoEntries + 1));
  sender_->sendValue(0.5);
  ASSERT_TRUE(recorder_.waitFor(1));
  // Every dropped signal is in the log: one line for the first, the rest summed up once a second
  // has passed (also when no further signal comes).
  const std::regex first("Dropped notification [^\n]*: user information over 256 entries\n");
  const std::regex summary("Dropped ([0-9]+) more notifications over the size bounds in the last second\n");
  int counted = 0;
  int lines = 0;
  std::string text;
  qyx::testing::WaitFor(
      [&] {
        text = log.Text();
        counted = 0;
        lines = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), first); it != std::sregex_iterator(); ++it) {
          ++counted;
          ++lines;
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), summary); it != std::sregex_iterator(); ++it) {
          counted += std::stoi((*it)[1]);
          ++lines;
        }
        return counted == kFlood;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(counted, kFlood) << text;
  EXPECT_LE(lines, 4) << text;  // the flood takes well under three seconds
}

// Values of kinds user information does not hold are left out, the rest of the signal kept.
TEST_F(HostileSignalTest, OddValuesWithinTheBoundsAreLeftOutOrKept) {
  const std::size_t before = recorder_.deliveries().size();
  sender_->send(kName, [](sd_bus_message* m) {
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "value", "d", 0.5), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "pair", "(si)", "a", 1), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "ints", "ai", 2, 1, 2), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "byInt", "a{iv}", 1, 1, "s", "x"), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "value", "d", 0.75), 0);  // a repeated key: the first counts
  });
  ASSERT_TRUE(recorder_.waitFor(before + 1));
  EXPECT_EQ(recorder_.deliveries()[before].userInfo, (UserInfo{{"value", Value(0.5)}}));
}

}  // namespace
}  // namespace platform::notify
