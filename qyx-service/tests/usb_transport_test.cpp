// The USB transport and the device queries against the in-process simulator.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "qyx-service/service/usb.h"
#include "qyx-service/utils/hexdump.h"
#include "sim_fixture.h"

namespace {

using qyx::service::Bytes;
using testsupport::Report;
using testsupport::WaitFor;
using Action = devsim::Rule::Action;

// The defaults make a rule that matches a command prefix with no reply bytes, no delay and times =
// -1. The tests below rely on times being a use count: 3 spoils the first three matching commands
// and lets the fourth reach the device's normal answer, while -1 keeps spoiling them.
devsim::Rule MakeRule(Bytes prefix, Action action, Bytes reply = {}, int times = -1,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  devsim::Rule rule;
  rule.prefix = std::move(prefix);
  rule.action = action;
  rule.reply = std::move(reply);
  rule.delay = delay;
  rule.times = times;
  return rule;
}

// The product id selects the kind and also shows up in log lines ("Write to 6787:") and in the
// fallback serial, so the literal strings below must change together with these values.
constexpr uint16_t kKeyboardPid = 6787;
constexpr uint16_t kMousePid = 6802;

// What differs between the two kinds: the simulator preset, the usage pages of the control and
// event interfaces, and the second byte of the serial query. Tests that loop over kProducts take
// their expectations from here.
struct Product {
  const char* name;
  uint16_t pid;
  devsim::DeviceSpec (*preset)(uint16_t, std::string, bool);
  uint16_t control_page;
  uint16_t event_page;
  uint8_t serial_command;
};
// The order matters: the decoy test picks "the other kind" by comparing with element 0, and the
// serial test takes element 0 as the keyboard and element 1 as the mouse.
const Product kProducts[] = {
    {"keyboard", kKeyboardPid, devsim::UsbKeyboard, 0xFF00, 0xFFC0, 0x14},
    {"mouse", kMousePid, devsim::UsbMouse, 0xFF01, 0xFFC1, 0x12},
};

// First three bytes of each report written, for comparing command sequences.
std::vector<Bytes> Heads(const std::vector<std::pair<std::string, Bytes>>& writes) {
  std::vector<Bytes> out;
  // The min keeps a report shorter than three bytes whole instead of reading past its end.
  for (const auto& [path, data] : writes) out.emplace_back(data.begin(), data.begin() + std::min<size_t>(3, data.size()));
  return out;
}

// Adds one helper to the simulator fixture, whose world, fake clock and captured log the tests
// here share with the transport under test.
class UsbTransportTest : public testsupport::SimTest {
 protected:
  // Opens a transport that is expected to succeed with exactly one device. The checks are EXPECTs
  // because a function that returns a value cannot use ASSERT, so after a failure the caller still
  // goes on to GetDevices().at(0). An empty serial opens the product whatever its serial is.
  std::shared_ptr<qyx::service::USBHIDDevice> OpenOk(uint16_t pid, const std::string& serial) {
    auto transport = std::make_shared<qyx::service::USBHIDDevice>(clock_);
    auto opened = transport->Open(pid, serial);
    EXPECT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(transport->GetDevices().size(), 1u);
    return transport;
  }
};

TEST_F(UsbTransportTest, OpensEachKindOnItsInterfacesAndAsksBoosterStatusAndSerial) {
  for (const Product& p : kProducts) {
    SCOPED_TRACE(p.name);
    // Each round starts from an empty simulator, so the count of exactly three writes below covers
    // this product's opening alone.
    world().Reset();
    // For the keyboard this gives "SN6787ABCDE", and the Z added below makes it 12 characters, the
    // length that fills bytes 4 to 15 of a serial reply.
    const std::string serial = "SN" + std::to_string(p.pid) + "ABCDE";  // 11 chars
    const std::string id = world().Plug(p.preset(p.pid, serial + "Z", false));
    auto transport = OpenOk(p.pid, serial + "Z");
    auto device = transport->GetDevices().at(0);

    EXPECT_EQ(device->GetProductID(), p.pid);
    EXPECT_EQ(device->GetVendorID(), 0x0B05);
    EXPECT_EQ(device->GetConnectionType(), "usb");
    EXPECT_FALSE(device->GetName().empty());
    EXPECT_EQ(device->GetDongleSerialNumber(), "");
    EXPECT_EQ(device->GetIdentifier(), "");
    EXPECT_FALSE(device->GetDeviceIsWithBooster());
    EXPECT_EQ(device->GetSerialNumber(), serial + "Z");

    const std::string control = PathOf(id, p.control_page);
    // Opening asks three things in a fixed order, all on the control interface: booster state,
    // connection status, then the serial at index 2. Only the serial query differs by kind: 12 14
    // 02 for the keyboard, 12 12 02 for the mouse.
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::make_pair(control, Report({0x7D, 0x20, 0x02})));
    EXPECT_EQ(writes[1], std::make_pair(control, Report({0x12, 0x03})));
    EXPECT_EQ(writes[2], std::make_pair(control, Report({0x12, p.serial_command, 0x02})));
    // The log is not renewed between rounds, but the serial contains the product id, so the line
    // of one round is not counted in the other.
    EXPECT_EQ(log_->Count("Fetch Device ssn: " + serial + "Z"), 1);

    // The event interface is the one that was opened for input.
    std::vector<qyx::service::KeyEventData> events;
    // The handler runs on the reader's thread while the test polls the vector, so both sides take
    // this lock.
    std::mutex events_mutex;
    device->StartEventHandler([&](const qyx::service::KeyEventData& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    });
    ASSERT_TRUE(world().Inject(id, {0x04, 0x70, 0x01}, p.event_page).ok());
    ASSERT_TRUE(WaitFor([&] { std::lock_guard l(events_mutex); return events.size() == 1; }));
    transport->Close();
  }
}

// An interface is chosen by usage page and usage together, and only from the pages of the
// product's own kind. Matching on the page alone, or on either kind's pages, would pick one of the
// decoys.
TEST_F(UsbTransportTest, IgnoresCollectionsWithOtherUsageOrOtherKindsPages) {
  for (const Product& p : kProducts) {
    SCOPED_TRACE(p.name);
    world().Reset();
    devsim::DeviceSpec layout = p.preset(p.pid, "DECOYTEST001", false);
    const Product& other = (&p == &kProducts[0]) ? kProducts[1] : kProducts[0];
    // Decoys come first in enumeration order: right page with usage 2, the other kind's pages.
    std::vector<devsim::InterfaceSpec> decoys = {
        {devsim::Role::kControl, p.control_page, 0x0002, 7, false, 64},
        {devsim::Role::kControl, other.control_page, 0x0001, 8, false, 64},
        {devsim::Role::kEvent, other.event_page, 0x0001, 9, true, 64},
    };
    // Inserted in front, so code that takes the first roughly matching interface meets a decoy
    // before the real one.
    layout.interfaces.insert(layout.interfaces.begin(), decoys.begin(), decoys.end());
    const std::string id = world().Plug(layout);
    auto transport = OpenOk(p.pid, "DECOYTEST001");
    // The usage 2 decoy sits on the same control page and comes first, so the real control
    // interface is the second on that page, at index 1.
    const std::string control = PathOf(id, p.control_page, 1);
    for (const auto& [path, data] : Writes()) EXPECT_EQ(path, control);
    EXPECT_EQ(Writes().size(), 3u);
  }
}

// All three causes give the caller the same "device not found"; only a product without a kind
// leaves a log line to tell it apart.
TEST_F(UsbTransportTest, OpenFailures) {
  world().Plug(devsim::UsbKeyboard(kKeyboardPid, "KBSERIAL0001", false));
  struct Case {
    const char* name;
    uint16_t pid;
    std::string serial;
    std::string log;
  };
  const Case cases[] = {
      {"serial differs from every interface", kKeyboardPid, "OTHERSERIAL1", ""},
      {"product not plugged", 7204, "", ""},
      {"product without a kind", 6862, "", "Device type not supported: 6862"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qyx::service::USBHIDDevice transport(clock_);
    auto opened = transport.Open(c.pid, c.serial);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "device not found");
    EXPECT_TRUE(transport.GetDevices().empty());
    if (!c.log.empty()) {
      EXPECT_EQ(log_->Count(c.log), 1);
    }
  }
  // The keyboard is plugged in during every case, yet a serial that does not match is turned down
  // before any query is sent to it.
  EXPECT_TRUE(world().Writes().empty());
}

// When the interface is found but cannot be opened, the caller gets the HID library's own error
// text instead of "device not found", and the log line names the serial.
TEST_F(UsbTransportTest, FailedOpenOfAnInterfaceReturnsItsError) {
  const std::string id = world().Plug(devsim::UsbMouse(kMousePid, "MOUSESERIAL1", false));
  world().FailOpen(PathOf(id, 0xFF01));
  qyx::service::USBHIDDevice transport(clock_);
  auto opened = transport.Open(kMousePid, "MOUSESERIAL1");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "hid_open_path() returned NULL");
  EXPECT_EQ(log_->Count("Failed to open control device: MOUSESERIAL1 hid_open_path() returned NULL"), 1);
  // Close is also called on a transport whose Open failed, a path that has no opened control
  // device.
  transport.Close();
}

// The booster query is never fatal: an FF AA reply, a short reply and a failed write all read as
// "no booster", and OpenOk still expects the opening to succeed.
TEST_F(UsbTransportTest, BoosterAnswer) {
  struct Case {
    const char* name;
    bool booster;
    std::vector<devsim::Rule> rules;
    bool expected;
    std::string log;
  };
  // The three fault cases plug in a device that does have a booster, so their false can only come
  // from the rule. The short reply ends after byte 3, before byte 4, which holds the answer.
  const std::vector<Case> cases = {
      {"booster attached", true, {}, true, ""},
      {"no booster (byte 4 = 2)", false, {}, false, ""},
      {"FF AA reply", true, {MakeRule({0x7D, 0x20}, Action::kFfAa, {}, -1)}, false, ""},
      {"short reply", true, {MakeRule({0x7D, 0x20}, Action::kReply, Bytes{0x7D, 0x20, 0x02, 0x00}, -1)}, false,
       "Failed to get booster connection state: 00000000  7d 20 02 00"},
      {"write fails", true, {MakeRule({0x7D, 0x20}, Action::kWriteError, {}, -1)}, false,
       "Failed to get booster connection state: hid_write() returned -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    devsim::DeviceSpec layout = devsim::UsbKeyboard(kKeyboardPid, "BOOSTERTEST1", false);
    layout.booster = c.booster;
    const std::string id = world().Plug(layout);
    for (const auto& rule : c.rules) ASSERT_TRUE(world().AddRule(id, rule).ok());
    auto transport = OpenOk(kKeyboardPid, "BOOSTERTEST1");
    EXPECT_EQ(transport->GetDevices().at(0)->GetDeviceIsWithBooster(), c.expected);
    if (!c.log.empty()) {
      EXPECT_EQ(log_->Count(c.log), 1);
    }
    transport->Close();
  }
}

// A serial reply whose bytes 4..15 are `text`.
Bytes SerialReply(uint8_t command, uint8_t index, const std::string& text) {
  Bytes r = Report({0x12, command, index});
  // The copy has no bound of its own, so the text must fit in the report behind its four leading
  // bytes. The cases below use 12 characters, which fill bytes 4 to 15.
  std::copy(text.begin(), text.end(), r.begin() + 4);
  return r;
}

// The serial is asked up to ten times at index 2, then up to ten times at index 1, and a reply
// that is too short or holds a character that is not allowed counts as a failed try. If all twenty
// fail, opening still succeeds with a serial made from the product id.
TEST_F(UsbTransportTest, SerialNumberRetriesAndFallback) {
  struct Case {
    const char* name;
    const Product* product;
    std::vector<devsim::Rule> rules;
    std::string expected_serial;  // empty: the device's own
    std::vector<uint8_t> serial_indexes;  // index byte of each serial query, in order
    std::vector<std::string> logs;
  };
  const Product& kb = kProducts[0];
  const Product& mouse = kProducts[1];
  // The expected index sequences: ten tries at index 2 alone, those followed by one good try at
  // index 1, and those followed by ten failed tries at index 1.
  const std::vector<uint8_t> ten2(10, 2);
  std::vector<uint8_t> ten2_one1 = ten2;
  ten2_one1.push_back(1);
  std::vector<uint8_t> ten2_ten1 = ten2;
  ten2_ten1.insert(ten2_ten1.end(), 10, 1);
  // A rule used three times gives the queries 2, 2, 2, 2, the last one answered by the device
  // itself. A rule limited to index 2 with no end gives ten 2s and a single 1. A rule on the
  // two-byte prefix 12 14 or 12 12 hits both indexes, which leads to the fallback "R" plus the
  // zero-padded product id.
  const std::vector<Case> cases = {
      {"index 2 answers at once", &kb, {}, "", {2}, {"Fetch Device sn start"}},
      {"space rejected three times, then accepted", &kb,
       {MakeRule({0x12, 0x14, 0x02}, Action::kReply, SerialReply(0x14, 2, "AB CDEFGHIJK"), 3)}, "", {2, 2, 2, 2},
       {"Device sn is not valid utf-8 string index: 2, sn: AB CDEFGHIJK"}},
      {"non-ASCII letter rejected once, then accepted", &kb,
       {MakeRule({0x12, 0x14, 0x02}, Action::kReply, SerialReply(0x14, 2, "ABCDEFGHIJK\xE9"), 1)}, "", {2, 2},
       {"Device sn is not valid utf-8 string index: 2, sn: ABCDEFGHIJK\xE9"}},
      {"dash on index 2 always, index 1 answers", &mouse,
       {MakeRule({0x12, 0x12, 0x02}, Action::kReply, SerialReply(0x12, 2, "ABCDE-GHIJKL"), -1)}, "", ten2_one1,
       {}},
      {"short replies on both indexes", &kb,
       {MakeRule({0x12, 0x14}, Action::kReply, Bytes{0x12, 0x14, 0x02, 0x00, 'A', 'B'}, -1)}, "R00000006787", ten2_ten1,
       {"Device sn is not valid length index: 1, sn: 00000000  12 14 02 00 41 42",
        "Fetch Device sn failed, return R00000006787"}},
      {"write errors on both indexes", &mouse, {MakeRule({0x12, 0x12}, Action::kWriteError, {}, -1)}, "R00000006802",
       ten2_ten1, {"Failed to get device sn index: 2, error: hid_write() returned -1"}},
      {"status FF AA still asks the serial", &kb, {MakeRule({0x12, 0x03}, Action::kFfAa, {}, -1)}, "", {2},
       {"Failed to get connection status: 0xff 0xaa", "Device connection state is 255"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    // A fresh log for each case, since several cases could otherwise satisfy their check with a
    // line left by an earlier one.
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    const std::string serial = "GOODSERIAL01";
    const std::string id = world().Plug(c.product->preset(c.product->pid, serial, false));
    for (const auto& rule : c.rules) ASSERT_TRUE(world().AddRule(id, rule).ok());
    // Opened without a serial, so the device is found by product alone and the serial it reports
    // can differ from the plugged one, as it does in the fallback cases.
    auto transport = OpenOk(c.product->pid, "");
    auto device = transport->GetDevices().at(0);
    EXPECT_EQ(device->GetSerialNumber(), c.expected_serial.empty() ? serial : c.expected_serial);

    const auto heads = Heads(Writes());
    // Must be an ASSERT: the range below starts at heads.begin() + 2, which is out of bounds for
    // fewer than two writes.
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads[0], (Bytes{0x7D, 0x20, 0x02}));
    EXPECT_EQ(heads[1], (Bytes{0x12, 0x03, 0x00}));
    std::vector<Bytes> expected_serial_heads;
    for (uint8_t index : c.serial_indexes) expected_serial_heads.push_back({0x12, c.product->serial_command, index});
    // Compares everything after the first two queries, so an extra, missing or reordered serial
    // query fails, not just a wrong final serial.
    EXPECT_EQ(std::vector<Bytes>(heads.begin() + 2, heads.end()), expected_serial_heads);
    // At least one rather than exactly one, because a failing try repeats its line: ten failed
    // writes at index 2 log the same text ten times.
    for (const auto& line : c.logs) EXPECT_GE(log_->Count(line), 1) << line;
    transport->Close();
  }
}

TEST_F(UsbTransportTest, FailedSerialTryWaitsHalfASecond) {
  const std::string id = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "PAUSESERIAL1", false));
  ASSERT_TRUE(world().AddRule(id, MakeRule({0x12, 0x14, 0x02}, Action::kFfAa, {}, 1)).ok());
  // Counts the keyboard's serial queries (12 14) and leaves out the status query, which also
  // starts with 12.
  auto serial_writes = [&] {
    int n = 0;
    for (const auto& w : world().Writes()) n += w.data[0] == 0x12 && w.data[1] == 0x14;
    return n;
  };
  std::vector<int> serial_writes_at_pause;
  // Runs at each pause of the fake clock and notes how many serial queries were out by then, which
  // places the pause between the tries.
  clock_.OnSleep([&] { serial_writes_at_pause.push_back(serial_writes()); });
  auto transport = OpenOk(kKeyboardPid, "PAUSESERIAL1");
  // The hook refers to locals of this test while the clock belongs to the fixture and outlives
  // them, so it is removed before the test body ends.
  clock_.OnSleep(nullptr);
  // One pause of 500 ms, after the failed first try and before the second.
  EXPECT_EQ(clock_.Pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  // One query had been written when the pause began and two in the end, so the wait follows the
  // failed try and none follows the successful one.
  EXPECT_EQ(serial_writes_at_pause, std::vector<int>{1});
  EXPECT_EQ(serial_writes(), 2);
}

// The simulator's table with read_timeout recorded, to see the time-out each exchange asks for.
// A wait the simulator would spend on a silent device ends at once, as hidapi ends it once the
// time is up: the test checks the time asked for, not the wall clock.
std::atomic<int> g_last_timeout_ms{0};
int RecordingReadTimeout(hid_device* dev, unsigned char* data, size_t length, int ms) {
  g_last_timeout_ms = ms;
  return devsim::World::Api().read_timeout(dev, data, length, 0);
}
// A copy of the simulator's table with a single entry replaced, so everything else behaves as
// usual. It is built on first use and is static, so the returned reference stays valid after the
// call.
const platform::hid::HidApi& RecordingApi() {
  static const platform::hid::HidApi recording = [] {
    platform::hid::HidApi api = devsim::World::Api();
    api.read_timeout = RecordingReadTimeout;
    return api;
  }();
  return recording;
}

// Only a command that starts with 51 35 gets 15 seconds; the rest get 5. The one-byte command
// checks that the second byte is not needed to decide, and 35 51 checks that the order of the two
// bytes counts.
TEST_F(UsbTransportTest, WriteAndReadWaitsThePerCommandTimeout) {
  qyx::hidapi::UseApi(RecordingApi());
  world().Plug(devsim::UsbMouse(kMousePid, "TIMEOUTMOUSE", false));
  auto transport = OpenOk(kMousePid, "TIMEOUTMOUSE");
  auto device = transport->GetDevices().at(0);
  struct Case {
    Bytes command;
    int timeout_ms;
  };
  const Case cases[] = {
      {Report({0x51, 0x35, 0x01}), 15000},
      {Report({0x51, 0x36, 0x01}), 5000},
      {Bytes{0x51}, 5000},
      {Report({0x35, 0x51}), 5000},
  };
  for (const Case& c : cases) {
    auto reply = device->WriteAndRead(c.command, 64);
    EXPECT_TRUE(reply.ok()) << reply.error();
    // The global keeps only the time-out of the latest read, so it is compared right after each
    // exchange.
    EXPECT_EQ(g_last_timeout_ms.load(), c.timeout_ms);
  }
  EXPECT_EQ(qyx::service::ReadTimeoutFor(Report({0x51, 0x35})), 15000);
}

// A read of 0 bytes is turned into an error of kind kTimeout, so callers can tell a silent device
// from a failed one without parsing the text. The rule is added after opening, so the opening
// queries are answered normally.
TEST_F(UsbTransportTest, SilentDeviceTimesOutAfterFiveSeconds) {
  qyx::hidapi::UseApi(RecordingApi());
  const std::string id = world().Plug(devsim::UsbMouse(kMousePid, "SILENTMOUSE1", false));
  auto transport = OpenOk(kMousePid, "SILENTMOUSE1");
  ASSERT_TRUE(world().AddRule(id, MakeRule({0x51, 0x36}, Action::kSilence, {}, -1)).ok());
  auto reply = transport->GetDevices().at(0)->WriteAndRead(Report({0x51, 0x36}), 64);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "hid_read_timeout() read 0 bytes");
  EXPECT_EQ(reply.errorKind(), qyx::ErrorKind::kTimeout);
  EXPECT_EQ(g_last_timeout_ms.load(), 5000);
}

// The lock belongs to the interface path, not to the transport or device object, so two transports
// opened on the same keyboard still take turns.
TEST_F(UsbTransportTest, OneExchangeLockPerControlInterface) {
  const std::string kb = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "KEYBOARDLOCK", false));
  const std::string mouse = world().Plug(devsim::UsbMouse(kMousePid, "MOUSELOCK001", false));
  auto kb_transport = OpenOk(kKeyboardPid, "KEYBOARDLOCK");
  auto second_kb_transport = OpenOk(kKeyboardPid, "KEYBOARDLOCK");
  auto mouse_transport = OpenOk(kMousePid, "MOUSELOCK001");
  const auto kb_lock = qyx::service::USBExchangeLock(PathOf(kb, 0xFF00));
  EXPECT_NE(kb_lock, qyx::service::USBExchangeLock(PathOf(mouse, 0xFF01)));

  // Every handle of the keyboard's control interface exchanges under the same lock...
  for (auto* transport : {&kb_transport, &second_kb_transport}) {
    // Held for one pass of the loop only. It has to be released before the second transport asks
    // for the same lock, or that call would wait for its own thread.
    auto held = (*transport)->GetDevices().at(0)->LockExchange();
    EXPECT_FALSE(kb_lock->try_lock());
  }
  // ...while the mouse exchanges although the keyboard's exchange lock is taken.
  auto held = kb_transport->GetDevices().at(0)->LockExchange();
  // Runs on the thread that holds the keyboard's lock, so it could not return if both devices
  // shared one lock.
  auto reply = mouse_transport->GetDevices().at(0)->WriteAndRead(Report({0x51, 0x20}), 64);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)[1], 0x20);
}

TEST_F(UsbTransportTest, ExchangesOnOneControlInterfaceNeverOverlap) {
  world().Plug(devsim::UsbKeyboard(kKeyboardPid, "KEYBOARDLCK2", false));
  auto transport = OpenOk(kKeyboardPid, "KEYBOARDLCK2");
  auto device = transport->GetDevices().at(0);
  // Drops the three opening queries, so the check for no writes below sees only the pending
  // exchange.
  world().ClearWrites();
  auto held = device->LockExchange();
  auto pending = std::async(std::launch::async, [&] { return device->WriteAndRead(Report({0x51, 0x20}), 64).ok(); });
  // These stay EXPECTs on purpose of order: an early return would destroy the future first, and
  // its destructor waits for a task that is blocked on the lock still held here. The time-out
  // shows that the exchange is waiting, and the empty write list shows that it takes the lock
  // before it writes.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(world().Writes().empty());
  // Must come before get(), which would otherwise wait for a task that cannot proceed.
  held.unlock();
  EXPECT_TRUE(pending.get());
}

// Above the debug level an exchange formats no hex dump: a 4 KiB command costs its copies only,
// not the 20 KiB of text its dump would be.
TEST_F(UsbTransportTest, ExchangeDumpsAreFormattedOnlyForDebugLines) {
  world().Plug(devsim::UsbKeyboard(kKeyboardPid, "DUMPKEYBOARD", false));
  auto transport = OpenOk(kKeyboardPid, "DUMPKEYBOARD");
  auto device = transport->GetDevices().at(0);
  // Measures the bytes allocated by a single exchange. The command is built before counting starts
  // and the reply is checked after it stops, so neither adds to the figure.
  auto allocated_by_exchange = [&](size_t command_size) {
    const Bytes command = Report({0x51, 0x20}, command_size);
    testsupport::StartCountingAllocations();
    auto reply = device->WriteAndRead(command, 64);
    const size_t allocated = testsupport::StopCountingAllocations();
    EXPECT_TRUE(reply.ok()) << reply.error();
    return allocated;
  };
  const qyx::log::Level before = qyx::log::GlobalLevel();
  qyx::log::SetGlobalLevel(qyx::log::Level::Info);
  const size_t small = allocated_by_exchange(64);
  const size_t big = allocated_by_exchange(64 + 4096);
  qyx::log::SetGlobalLevel(before);
  // Subtracting the small exchange cancels the costs that do not depend on size. The extra 4096
  // bytes may then cost less than 24576, enough for a few copies but not for copies plus a dump.
  // The sizes are unsigned, so a big exchange that allocated less than the small one would wrap
  // around and fail too.
  EXPECT_LT(big - small, 6u * 4096);
  // Only the opening's three queries, at the debug level, wrote their lines.
  EXPECT_EQ(log_->Count("Write to 6787:\n"), 3);
}

// A reply that came after its exchange gave up (or any report left on the control interface) is
// dropped before the next exchange writes, so the reply read answers the command written.
TEST_F(UsbTransportTest, StaleRepliesAreDroppedBeforeEachExchange) {
  struct Case {
    const char* name;
    std::vector<Bytes> stale;
    qyx::log::Level level;
    int dropped_lines;
  };
  const Case cases[] = {
      {"nothing waiting", {}, qyx::log::Level::Debug, 0},
      {"one late reply", {Report({0x51, 0x20, 0xEE})}, qyx::log::Level::Debug, 1},
      {"three left over", {Report({0x60, 0x02}), Report({0x60, 0x03}), Report({0x60, 0x04})}, qyx::log::Level::Debug,
       3},
      {"dropped quietly above debug", {Report({0x51, 0x20, 0xEE})}, qyx::log::Level::Info, 0},
  };
  const qyx::log::Level before = qyx::log::GlobalLevel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    const std::string id = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "STALEKEYBRD1", false));
    auto transport = OpenOk(kKeyboardPid, "STALEKEYBRD1");
    // Injected into the control page after opening, because the opening queries are exchanges as
    // well and would have dropped the reports.
    for (const auto& report : c.stale) ASSERT_TRUE(world().Inject(id, report, 0xFF00).ok());
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    qyx::log::SetGlobalLevel(c.level);
    // The command is 51 21, while the late reply starts with 51 20, so returning the stale report
    // would show in the second byte.
    auto reply = transport->GetDevices().at(0)->WriteAndRead(Report({0x51, 0x21, 0x07}), 64);
    // Put back before any ASSERT can return, so a failure does not leave later tests at this
    // level.
    qyx::log::SetGlobalLevel(before);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Report({0x51, 0x21}));
    // At Info the expected count is 0 although a report was waiting; the reply check above is what
    // shows that it was dropped all the same.
    EXPECT_EQ(log_->Count("Dropped a stale reply from 6787:\n00000000  "), c.dropped_lines);
    if (!c.stale.empty() && c.dropped_lines > 0) {
      EXPECT_EQ(log_->Count("Dropped a stale reply from 6787:\n" +
                            qyx::utils::HexDumpText(c.stale.front())), 1);
    }
    transport->Close();
  }
}

// An FF AA reply is a successful exchange at this layer: the transport reports only I/O failures,
// and judging the status bytes is left to the caller.
TEST_F(UsbTransportTest, WriteAndReadReturnsTheReplyUnjudged) {
  const std::string id = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "REPLYKEYBRD1", false));
  auto transport = OpenOk(kKeyboardPid, "REPLYKEYBRD1");
  ASSERT_TRUE(world().AddRule(id, MakeRule({0x51, 0x10}, Action::kFfAa, {}, -1)).ok());
  auto device = transport->GetDevices().at(0);
  auto reply = device->WriteAndRead(Report({0x51, 0x10, 0x07}), 64);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, Report({0xFF, 0xAA}));
  EXPECT_EQ(log_->Count("Write to 6787:\n00000000  51 10 07 00"), 1);
  EXPECT_EQ(log_->Count("Read from 6787:\n00000000  ff aa 00 00"), 1);
}

// Runs a keyboard with one recording handler. The handler works on the reader's thread and shares
// events_ and throw_next_ with the test under mutex_.
class ReaderTest : public UsbTransportTest {
 protected:
  // Lets go of the transport while the fixture is still whole. The handler uses mutex_ and
  // events_, which are declared after transport_ and would therefore be destroyed before it.
  void TearDown() override {
    transport_.reset();
    UsbTransportTest::TearDown();
  }
  void Start() {
    id_ = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "READERKEYBD1", false));
    transport_ = OpenOk(kKeyboardPid, "READERKEYBD1");
    transport_->GetDevices().at(0)->StartEventHandler([this](const qyx::service::KeyEventData& e) {
      std::lock_guard lock(mutex_);
      // Stored before the possible throw, so an event whose handler fails is still counted. The
      // flag is cleared first, which limits the failure to one event, and the lock is released as
      // the exception leaves.
      events_.push_back(e);
      if (throw_next_) {
        throw_next_ = false;
        throw std::runtime_error("handler broke");
      }
    });
  }
  size_t EventCount() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::string id_;
  std::shared_ptr<qyx::service::USBHIDDevice> transport_;
  std::mutex mutex_;
  std::vector<qyx::service::KeyEventData> events_;
  bool throw_next_ = false;
};

TEST_F(ReaderTest, InjectedReportsReachTheHandlerWithoutTheirFirstByte) {
  Start();
  // 22 bytes: 04, then 41 up to 55. Every byte differs, so a shifted or cut copy shows up, and the
  // handler should get the 21 bytes after the first.
  Bytes first(22);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(0x40 + i);
  first[0] = 0x04;
  ASSERT_TRUE(world().Inject(id_, first).ok());
  ASSERT_TRUE(world().Inject(id_, {0x04, 0x81, 0x01}).ok());
  ASSERT_TRUE(WaitFor([&] { return EventCount() == 2; }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(events_[0].ProductID, kKeyboardPid);
  EXPECT_EQ(events_[0].SerialNumber, "READERKEYBD1");
  EXPECT_EQ(events_[0].Data, Bytes(first.begin() + 1, first.end()));
  EXPECT_EQ(events_[0].DongleSN, "");
  EXPECT_FALSE(events_[0].IsVornDongle);
  // The data is as long as the report that arrived: three bytes in, two bytes out, with no padding
  // and nothing left from the longer report before it.
  EXPECT_EQ(events_[1].Data, (Bytes{0x81, 0x01}));
}

TEST_F(ReaderTest, UnplugEndsTheReaderWithOneLine) {
  Start();
  ASSERT_TRUE(world().Unplug(id_).ok());
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: ") == 1; }));
  transport_->Close();
  transport_.reset();  // joins the reader
  // Counted again once the reader is gone, so a second line from a repeated read would be caught.
  // The next check shows that this one line is the plain -1 error, without the "device closed"
  // text that Close brings.
  EXPECT_EQ(log_->Count("Failed to read event: "), 1);
  EXPECT_EQ(log_->Count("Failed to read event: hid_read() returned -1"), 1);
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(ReaderTest, CloseEndsTheReaderAndLaterExchangesFindNoDevice) {
  Start();
  // This reference keeps the device usable after Close, as for a caller that fetched it earlier.
  auto device = transport_->GetDevices().at(0);
  transport_->Close();
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: hid_read() returned -1: device closed") == 1; }));
  const size_t writes = world().Writes().size();
  auto reply = device->WriteAndRead(Report({0x51, 0x10}), 64);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "device not found");
  EXPECT_EQ(device->Write(Report({0x51})).error(), "device not found");
  EXPECT_EQ(device->Read(64).error(), "device not found");
  // The serial is still available after Close, unlike Write, Read and WriteAndRead, which all fail
  // with "device not found" and send nothing.
  EXPECT_EQ(device->GetSerialNumber(), "READERKEYBD1");
  EXPECT_EQ(world().Writes().size(), writes);
  EXPECT_EQ(transport_->GetDevices().size(), 1u);  // still listed after Close
  EXPECT_EQ(log_->Count("Failed to read event: "), 1);
}

// The registry closes a transport and lets go of it at once; the reader must still report the
// failed read, once, however the close and the release interleave with its wait.
TEST_F(UsbTransportTest, ClosingAndReleasingATransportEndsItsReaderWithOneLine) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    world().Reset();
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    world().Plug(devsim::UsbKeyboard(kKeyboardPid, "RELEASEKEYB1", false));
    auto transport = OpenOk(kKeyboardPid, "RELEASEKEYB1");
    transport->GetDevices().at(0)->StartEventHandler([](const qyx::service::KeyEventData&) {});
    // Odd rounds wait 1 to 19 ms and even rounds none, so Close meets the reader both while it is
    // starting and when it is already waiting for input.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    transport->Close();
    transport.reset();  // the last owner of the device: its reader is asked to stop
    EXPECT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: ") >= 1; }, std::chrono::seconds(2)));
    EXPECT_EQ(log_->Count("Failed to read event: hid_read() returned -1: device closed"), 1);
  }
}

// Starting a second handler ends the first reader without a log line, since a replacement is not a
// read failure. Later reports go to the new handler only.
TEST_F(UsbTransportTest, ASecondHandlerReplacesTheReaderQuietly) {
  const std::string id = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "TWOREADERS01", false));
  auto transport = OpenOk(kKeyboardPid, "TWOREADERS01");
  auto device = transport->GetDevices().at(0);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  device->StartEventHandler([&](const qyx::service::KeyEventData&) { first++; });
  device->StartEventHandler([&](const qyx::service::KeyEventData&) { second++; });
  qyx::utils::JoinHandedOverTasks();  // the first reader has let go of the event interface
  ASSERT_TRUE(world().Inject(id, {0x04, 0x70}).ok());
  ASSERT_TRUE(WaitFor([&] { return second.load() == 1; }));
  EXPECT_EQ(log_->Count("Failed to read event: "), 0);
  transport->Close();
  // Exactly one line although two readers were started: only the current one reports the close.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: ") == 1; }));
  EXPECT_EQ(first.load(), 0);
}

TEST_F(UsbTransportTest, DroppingTheTransportNeverWaitsForAHandlerInProgress) {
  const std::string id = world().Plug(devsim::UsbKeyboard(kKeyboardPid, "DROPKEYBOARD", false));
  auto transport = OpenOk(kKeyboardPid, "DROPKEYBOARD");
  std::mutex registry;  // stands for a lock the closer holds and the handler wants
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  transport->GetDevices().at(0)->StartEventHandler([&](const qyx::service::KeyEventData&) {
    entered++;
    std::lock_guard lock(registry);
    finished++;
  });
  {
    // Held across both Close and the release. If either waited for the handler, this thread would
    // wait for a handler that is itself waiting for this lock.
    std::unique_lock held(registry);
    ASSERT_TRUE(world().Inject(id, {0x04, 0x70}).ok());
    ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
    transport->Close();
    transport.reset();  // the last owner of the device, while the handler waits for `registry`
  }
  // The handler can finish only now that the scope has released the lock. Waiting for it also
  // keeps the locals it refers to alive until it has used them.
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
  EXPECT_EQ(entered.load(), 1);
}

TEST_F(ReaderTest, HandlerFailureRestartsTheReader) {
  Start();
  {
    // Scoped so that the lock is free again before the event arrives; the handler and EventCount
    // both need it.
    std::lock_guard lock(mutex_);
    throw_next_ = true;
  }
  ASSERT_TRUE(world().Inject(id_, {0x04, 0x70}).ok());
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Panic: handler broke") == 1; }));
  ASSERT_TRUE(world().Inject(id_, {0x04, 0x71}).ok());
  // Two events: the one whose handler threw, stored before the throw, and the one read after the
  // restart.
  ASSERT_TRUE(WaitFor([&] { return EventCount() == 2; }));
  EXPECT_EQ(log_->Count("Stack: "), 1);
}

// The simulated layout is the same mouse preset as for 6802, which reports "usb", so the
// connection type here follows from the product id.
TEST_F(UsbTransportTest, DongleProductReportsItsWirelessLink) {
  world().Plug(devsim::UsbMouse(6804, "DONGLEMOUSE1", false));
  auto transport = OpenOk(6804, "DONGLEMOUSE1");
  auto device = transport->GetDevices().at(0);
  EXPECT_EQ(device->GetConnectionType(), "wireless");
  EXPECT_EQ(device->GetSerialNumber(), "DONGLEMOUSE1");
}

}  // namespace
