// Button assignment's log lines, with the real command exchange to a simulated keyboard: a
// refused button and a failed exchange are each logged as they are, and the loop goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "qyx-service/keyboard/keyevent.h"
#include "qyx-service/mouse/keyevent.h"
#include "qyx-service/service/registry.h"
#include "qyx-service/service/usb.h"
#include "tests/support/temp_home.h"

namespace {

// One serial ties the test together: the simulated keyboard, the opened transport, the registry
// key and the handler calls must agree on it.
constexpr const char* kSerial = "ASSIGNLOG001";

class AssignmentLogTest : public testsupport::SimTest {
 protected:
  void SetUp() override {
    // The base goes first, because the simulated world is used on the next line.
    testsupport::SimTest::SetUp();
    id_ = world().Plug(devsim::UsbKeyboard(6787, kSerial));
    auto transport = std::make_shared<qyx::service::USBHIDDevice>();
    ASSERT_TRUE(transport->Open(6787, kSerial).ok());
    // The lock is taken here and handed to Put, so the registry is changed while it is held.
    auto lock = qyx::service::DefaultRegistry().Lock();
    qyx::service::DefaultRegistry().Put(lock, qyx::service::DeviceKey(kSerial, 6787), transport);
  }
  void TearDown() override {
    auto lock = qyx::service::DefaultRegistry().Lock();
    // The transports are moved out under the lock and closed after it is released, so Close does
    // not run with the registry locked. This comes before the base's TearDown, while the
    // simulation is still there.
    auto closed = qyx::service::DefaultRegistry().TakeAll(lock);
    lock.unlock();
    for (auto& t : closed) t->Close();
    testsupport::SimTest::TearDown();
  }

  // The messages that start with one of the prefixes, in order.
  std::vector<std::string> Messages(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& m : log_->Messages()) {
      // rfind with start 0 can match at the beginning only, which makes it a prefix test.
      if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return m.rfind(p, 0) == 0; })) {
        out.push_back(m);
      }
    }
    return out;
  }

  qyx::testing::TempHome home_;  // profile files of the opened keyboard go here
  std::string id_;
};

TEST_F(AssignmentLogTest, RefusedButtonsAndFailedExchangesAreLoggedAndTheLoopGoesOn) {
  devsim::Rule ffaa;
  // The third byte is the source key on the wire: 0x70 is the 112 of the logged failure. The rule
  // therefore hits the first button and leaves 0x71 alone.
  ffaa.prefix = {0x51, 0x20, 0x70};
  ffaa.action = devsim::Rule::Action::kFfAa;
  ASSERT_TRUE(world().AddRule(id_, ffaa).ok());
  // Drops the reports written while the keyboard was opened.
  world().ClearWrites();
  using Button = qyx::records::KeyEventButton;
  // Source key 1 goes out as 0x70 and 2 as 0x71. The refused buttons are logged with the source
  // key as given, cut to 16 bits: 65537 - 65536 = 1.
  qyx::keyboard::HandleKeyEvent("6787", kSerial,
                                {Button{0, 1, "", 0, 0}, Button{3, 1, "", 0, 0}, Button{1, 1, "abc", 0, 0},
                                 Button{8, 1, "a%zz", 0, 0}, Button{-7, 65537, "", 0, 0}, Button{0, 2, "", 0, 0}});
  qyx::mouse::HandleKeyEvent("6802", kSerial, {Button{1, 16, "70000", 0, 0}, Button{4, 16, "", 0, 0}});

  std::string failed_report = "51 20 70 00 FF 00";
  // Six bytes are written out above, and 58 zeros fill the report to 64.
  for (int i = 6; i < 64; ++i) failed_report += " 00";
  EXPECT_EQ(Messages({"SendCommand failed", "Unknown", "Failed to get target key code"}),
            (std::vector<std::string>{
                "SendCommand failed: " + failed_report + ", on source key: 112, target key: 255",
                "Unknown button function id: 3, on source key: 1",
                "Unknown target key: abc, on source key: 1",
                "Unknown target key: a%zz, on source key: 1, decoded error: invalid URL escape \"%zz\"",
                "Unknown button function id: -7, on source key: 1",
                "Failed to get target key code: 70000,  on source key: 16, err: strconv.ParseUint: parsing "
                "\"70000\": value out of range",
            }));
  // The failed report and the next button's; nothing for the refused ones.
  std::vector<uint8_t> heads;
  for (const auto& [path, data] : Writes()) {
    if (data.size() == 64 && data[0] == 0x51) heads.push_back(data[2]);
  }
  // One 0x70 means the failed report was not sent again; 0x71 shows that the last button was still
  // handled.
  EXPECT_EQ(heads, (std::vector<uint8_t>{0x70, 0x71}));
}

}  // namespace
