// The receiver transport against the in-process simulator: the receiver's queries, the framing
// of each paired device's commands, busy replies, product 6789 and the one reader per receiver.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qyx-service/service/vorn.h"
#include "sim_fixture.h"

namespace {

using qyx::service::Bytes;
using qyx::service::KeyEventData;
using testsupport::Report;
using testsupport::WaitFor;
using Action = devsim::Rule::Action;

// The tests spell product ids as little-endian byte pairs inside raw replies: 6787 is 0x1A83 and
// appears as 83 1A, 6802 is 0x1A92 and appears as 92 1A. Changing a constant here means changing
// those bytes as well.
constexpr uint16_t kReceiverPid = 6862;
constexpr uint16_t kKeyboardPid = 6787;
constexpr uint16_t kMousePid = 6802;
// The serials are 12 characters long, the length that the receiver's serial reply carries after
// its five leading bytes.
const std::string kReceiverSerial = "RCV000000001";
const std::string kKeyboardSerial = "KBVORN000001";
const std::string kMouseSerial = "MSVORN000001";

// The prefix is matched against the bytes as written, so a rule for a paired device starts with
// that device's control report id. With the default times of -1 a rule goes on answering: the
// framing test adds one rule and gets its reply twice. The busy test passes 1 so that a second
// rule with the same prefix can take over afterwards.
devsim::Rule MakeRule(Bytes prefix, Action action, Bytes reply = {}, int times = -1, int busy_count = 0) {
  devsim::Rule rule;
  rule.prefix = std::move(prefix);
  rule.action = action;
  rule.reply = std::move(reply);
  rule.times = times;
  rule.busy_count = busy_count;
  return rule;
}

// Keyboard on control id 5 / event id 6, mouse on 7 / 8.
std::vector<devsim::PairedDeviceSetup> KeyboardAndMouse() {
  // The list order is the slot order in the pairing list, and so the order in which GetDevices()
  // returns the devices. The last value is what GetDeviceIsWithBooster() reports after Open.
  return {{kKeyboardPid, kKeyboardSerial, 5, 6, 1, true}, {kMousePid, kMouseSerial, 7, 8, 1, false}};
}

// Records handler calls of every device, in arrival order.
class Recorder {
 public:
  // The returned handler holds a plain pointer to this Recorder, so the Recorder has to outlive
  // the last call that a transport can make to it.
  qyx::service::EventHandler Handler() {
    return [this](const KeyEventData& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  // Returns a copy taken under the lock, because handlers append from the reader while the test
  // thread is looking. The mutex is not recursive, so neither this nor Size() may be called with
  // it held.
  std::vector<KeyEventData> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Size() { return Events().size(); }

 private:
  std::mutex mutex_;
  std::vector<KeyEventData> events_;
};

// Fixture that remembers the id of the receiver plugged last, because rules, injected reports,
// unplugging and the control path are all addressed through it.
class VornTransportTest : public testsupport::SimTest {
 protected:
  // After world().Reset() this has to be called again before id_ is used, since the id belongs to
  // the simulator's earlier device.
  std::string PlugReceiver(std::vector<devsim::PairedDeviceSetup> paired = KeyboardAndMouse()) {
    id_ = world().Plug(devsim::Receiver(kReceiverPid, kReceiverSerial, std::move(paired)));
    return id_;
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. A failed open is therefore recorded but the transport still comes back, and
  // the caller's own checks on the device list have to stop the test.
  std::shared_ptr<qyx::service::VornHIDDevice> OpenOk(uint16_t pid, const std::string& serial) {
    auto transport = std::make_shared<qyx::service::VornHIDDevice>(clock_);
    auto opened = transport->Open(pid, serial);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return transport;
  }
  // Looked up at each call instead of stored, so it follows id_ when a test plugs another
  // receiver.
  std::string Control() { return PathOf(id_, 0xFF00); }

  std::string id_;
};

TEST_F(VornTransportTest, OpensEveryPairedDeviceWithItsReportIdsAndTheReceiverSerial) {
  PlugReceiver();
  auto transport = OpenOk(kReceiverPid, kReceiverSerial);
  const auto devices = transport->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  const struct {
    uint16_t pid;
    std::string serial;
    bool booster;
    uint16_t control_id, event_id;
  } want[] = {{kKeyboardPid, kKeyboardSerial, true, 5, 6}, {kMousePid, kMouseSerial, false, 7, 8}};
  // Compares by position, so this also pins that devices come back in slot order. The cast is
  // needed because the report ids and IsNotVorn() are read through VornDevice and not through the
  // pointer type in the list.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto& device = *std::dynamic_pointer_cast<qyx::service::VornDevice>(devices[i]);
    EXPECT_EQ(device.GetProductID(), want[i].pid);
    EXPECT_EQ(device.GetVendorID(), 0x0B05);
    EXPECT_EQ(device.GetConnectionType(), "vorn");
    EXPECT_EQ(device.GetDongleSerialNumber(), kReceiverSerial);
    EXPECT_EQ(device.GetIdentifier(), "");
    EXPECT_FALSE(device.GetName().empty());
    EXPECT_EQ(device.GetSerialNumber(), want[i].serial);
    EXPECT_EQ(device.GetDeviceIsWithBooster(), want[i].booster);
    EXPECT_EQ(device.controlReportID(), want[i].control_id);
    EXPECT_EQ(device.eventReportID(), want[i].event_id);
    EXPECT_FALSE(device.IsNotVorn());
  }
  // The receiver's two queries as they stand, then each device's booster, status and serial
  // queries framed with its control report id (the command's 64th byte dropped).
  const std::string control = Control();
  // The comparison covers order and count as well as content, so an additional query during Open
  // breaks it. The serial query differs by device: 12 14 02 for the keyboard, 12 12 02 for the
  // mouse.
  const std::vector<std::pair<std::string, Bytes>> expected = {
      {control, Report({0x01, 0xA0})},
      {control, Report({0x01, 0xA1})},
      {control, Report({0x05, 0x7D, 0x20, 0x02})},
      {control, Report({0x05, 0x12, 0x03})},
      {control, Report({0x05, 0x12, 0x14, 0x02})},
      {control, Report({0x07, 0x7D, 0x20, 0x02})},
      {control, Report({0x07, 0x12, 0x03})},
      {control, Report({0x07, 0x12, 0x12, 0x02})},
  };
  EXPECT_EQ(Writes(), expected);
  transport->Close();
}

TEST_F(VornTransportTest, PairingListSlots) {
  struct Case {
    const char* name;
    Bytes reply;  // the receiver's answer to 01 A0 as delivered (report id first)
    std::vector<uint16_t> pids;
  };
  // Layout of a reply: two echoed bytes, one more byte, the count in bytes 3 and 4, then two slots
  // of four bytes at offsets 5 and 9, each holding product id (low byte first), control id and
  // event id. In the first case 83 1A 05 06 gives product 6787 on ids 5 and 6, and the zero
  // product id in the second slot yields no device. The count does not decide how many slots are
  // read.
  std::vector<Case> cases = {
      {"second slot empty", {0x01, 0xA0, 0, 2, 0, 0x83, 0x1A, 5, 6, 0, 0, 0, 0}, {kKeyboardPid}},
      {"count says none, both slots read", {0x01, 0xA0, 0, 0, 0, 0x83, 0x1A, 5, 6, 0x92, 0x1A, 7, 8},
       {kKeyboardPid, kMousePid}},
      {"count says 65535, still two slots", {0x01, 0xA0, 0, 0xFF, 0xFF, 0, 0, 5, 6, 0x92, 0x1A, 7, 8}, {kMousePid}},
      {"product unknown to the catalogue in the first slot", {0x01, 0xA0, 0, 2, 0, 0x34, 0x12, 5, 6, 0x92, 0x1A, 7, 8},
       {kMousePid}},
  };
  // The 0xEE filler starts right behind the second slot at offset 13, so reading on past the two
  // slots would meet non-zero bytes and could show up as a different device list.
  Bytes oversized(4096, 0xEE);  // far longer than a report: only its first 65 bytes are read
  const Bytes head{0x01, 0xA0, 0, 2, 0, 0x83, 0x1A, 5, 6, 0x92, 0x1A, 7, 8};
  std::copy(head.begin(), head.end(), oversized.begin());
  cases.push_back({"reply longer than a report", oversized, {kKeyboardPid, kMousePid}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    PlugReceiver();
    // The rule has to be in place before OpenOk, because the pairing query is sent during Open. It
    // replaces the answer that the simulated receiver would give from its own pairing setup.
    ASSERT_TRUE(world().AddRule(id_, MakeRule({0x01, 0xA0}, Action::kReply, c.reply)).ok());
    auto transport = OpenOk(kReceiverPid, kReceiverSerial);
    std::vector<uint16_t> pids;
    for (auto& d : transport->GetDevices()) pids.push_back(d->GetProductID());
    EXPECT_EQ(pids, c.pids);
    transport->Close();
  }
}

TEST_F(VornTransportTest, OpenFailuresAndHostileReplies) {
  struct Case {
    const char* name;
    std::vector<devsim::PairedDeviceSetup> paired;
    std::vector<devsim::Rule> rules;
    std::string error;
    std::string log;
  };
  // The two minimum lengths follow from the layouts: a pairing list needs 5 + 2 * 4 = 13 bytes,
  // and a serial reply needs 5 + 12 = 17. The list cut to 12 bytes lacks just the second slot's
  // event id, and the whole list is still refused, including the complete first slot.
  const std::vector<Case> cases = {
      {"no supported device paired", {{0x1234, "X", 5, 6}}, {}, "device not found",
       "Supported connected device length is 0"},
      {"nothing paired", {}, {MakeRule({0x01, 0xA0}, Action::kReply, Report({0x01, 0xA0}, 65))}, "device not found",
       "Supported connected device length is 0"},
      {"pairing list cut short", KeyboardAndMouse(),
       {MakeRule({0x01, 0xA0}, Action::kReply, {0x01, 0xA0, 0, 2, 0, 0x83, 0x1A, 5, 6, 0x92, 0x1A, 7})},
       "pairing list of 12 bytes, 13 needed", "Failed to parse device binary: pairing list of 12 bytes, 13 needed"},
      {"one-byte pairing list", KeyboardAndMouse(), {MakeRule({0x01, 0xA0}, Action::kReply, {0x01})},
       "pairing list of 1 bytes, 13 needed", "Failed to parse device binary: pairing list of 1 bytes, 13 needed"},
      {"receiver serial cut short", KeyboardAndMouse(),
       {MakeRule({0x01, 0xA1}, Action::kReply, Bytes{0x01, 0xA1, 0, 0, 0, 'R', 'C', 'V'})},
       "receiver serial reply of 8 bytes, 17 needed", "Failed to read device: receiver serial reply of 8 bytes"},
      {"pairing query not written", KeyboardAndMouse(), {MakeRule({0x01, 0xA0}, Action::kWriteError)},
       "hid_write() returned -1", "Failed to write vorn device: hid_write() returned -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    // A fresh log for each case keeps the count below per case. The first two cases expect the
    // same line, so with a shared log the second would count 2.
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    PlugReceiver(c.paired);
    for (const auto& rule : c.rules) ASSERT_TRUE(world().AddRule(id_, rule).ok());
    qyx::service::VornHIDDevice transport(clock_);
    auto opened = transport.Open(kReceiverPid, kReceiverSerial);
    ASSERT_FALSE(opened.ok());
    // rfind with position 0 tests for a prefix, so an expected text may leave out the end of the
    // message.
    EXPECT_EQ(opened.error().rfind(c.error, 0), 0u) << opened.error();
    // A failed Open must leave no half-built device behind, even in the serial case, where the
    // pairing list had already been read.
    EXPECT_TRUE(transport.GetDevices().empty());
    EXPECT_EQ(log_->Count(c.log), 1) << c.log;
    transport.Close();
  }
}

TEST_F(VornTransportTest, MissingInterfaceOrOtherSerialIsDeviceNotFound) {
  devsim::DeviceSpec layout = devsim::Receiver(kReceiverPid, kReceiverSerial, KeyboardAndMouse());
  layout.interfaces.pop_back();  // no control interface
  world().Plug(layout);
  qyx::service::VornHIDDevice transport(clock_);
  auto opened = transport.Open(kReceiverPid, kReceiverSerial);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "device not found");
  // The line names both interfaces, so it shows which one was missing: control is absent while the
  // event interface was found.
  EXPECT_EQ(log_->Count("Failed to open vorn device, UsagePageControl: absent, UsagePageEvent: manufacturer: VESK"), 1);
  world().Reset();
  PlugReceiver();
  qyx::service::VornHIDDevice other(clock_);
  EXPECT_EQ(other.Open(kReceiverPid, "ANOTHERSERIA").error(), "device not found");
  // The serial is compared before anything is sent, so a receiver with another serial gets no
  // query at all.
  EXPECT_TRUE(world().Writes().empty());
}

TEST_F(VornTransportTest, CommandsAreFramedAndRepliesLoseTheirReportId) {
  PlugReceiver();
  auto transport = OpenOk(kReceiverPid, kReceiverSerial);
  auto keyboard = transport->GetDevices().at(0);
  auto mouse = transport->GetDevices().at(1);
  // Open has already written its own queries; without clearing them the exact comparison of writes
  // below would fail.
  world().ClearWrites();

  Bytes command(64);
  // Counting values make a shift or a dropped byte visible. Byte 63 holds 0x7F and must not go
  // out; the frame is 05 followed by bytes 0 to 62, so it ends in 0x7E and stays 64 bytes long.
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(0x40 + i);
  command[0] = 0x51;
  command[1] = 0x2C;
  Bytes framed{0x05};
  framed.insert(framed.end(), command.begin(), command.begin() + 63);
  ASSERT_TRUE(world().AddRule(id_, MakeRule({0x05, 0x51, 0x2C}, Action::kReply, {0x05, 0x51, 0x2C, 0xAB, 0xCD})).ok());

  auto reply = keyboard->WriteAndRead(command, 64);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The simulator's five-byte reply comes back as a 64-byte buffer: the leading 05 is gone, the
  // payload starts at index 0 and the rest is padding.
  EXPECT_EQ(*reply, Report({0x51, 0x2C, 0xAB, 0xCD}));
  // The mouse's command goes out with its own id, and its reply comes from its own slot.
  auto mouse_reply = mouse->WriteAndRead(Report({0x12, 0x03}), 64);
  ASSERT_TRUE(mouse_reply.ok());
  EXPECT_EQ(*mouse_reply, Report({0x12, 0x03, 0, 0, 1}));
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, Bytes>>{{Control(), framed},
                                                                     {Control(), Report({0x07, 0x12, 0x03})}}));

  // Write and Read alone (the multi-report path) frame the same way.
  world().ClearWrites();
  // The rule added above still applies, so this write queues the same reply again for the separate
  // Read.
  ASSERT_TRUE(keyboard->Write(command).ok());
  EXPECT_EQ(Writes().at(0).second, framed);
  auto read = keyboard->Read(64);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Report({0x51, 0x2C, 0xAB, 0xCD}));

  // A command shorter than what a report carries is refused and nothing goes out.
  world().ClearWrites();
  EXPECT_FALSE(keyboard->Write(Bytes{0x51, 0x2C}).ok());
  // 62 bytes is one below the 63 that fit behind the report id, so this checks the limit from just
  // underneath, through the combined call.
  EXPECT_FALSE(keyboard->WriteAndRead(Bytes(62, 0x51), 64).ok());
  EXPECT_TRUE(world().Writes().empty());

  // After Close no exchange reaches the handles.
  transport->Close();
  // The test still holds the device after its transport was closed, so the call itself is valid
  // and has to come back with an error instead of using a closed handle.
  auto closed = keyboard->WriteAndRead(command, 64);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "device not found");
  EXPECT_GE(log_->Count("Control device not found"), 1);
  EXPECT_TRUE(world().Writes().empty());
}

TEST_F(VornTransportTest, BusyRepliesAreToleratedNineTimesAndFailTheExchangeOnTheTenth) {
  PlugReceiver();
  auto transport = OpenOk(kReceiverPid, kReceiverSerial);
  auto keyboard = transport->GetDevices().at(0);
  const Bytes command = Report({0x51, 0x2C});

  // Nine busy replies followed by the echo of the command: the exchange keeps reading through the
  // nine and returns the echo, with the report id removed.
  ASSERT_TRUE(world().AddRule(id_, MakeRule({0x05, 0x51, 0x2C}, Action::kBusy, {}, 1, 9)).ok());
  auto reply = keyboard->WriteAndRead(command, 64);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, command);
  // The text stops before the number, so it matches the lines for counts 1 to 9. It has to be
  // checked before the second exchange adds lines of its own.
  EXPECT_EQ(log_->Count("Failed to read data: 0xff 0xaa, count: "), 9);
  EXPECT_EQ(log_->Count("Failed to read data: 0xff 0xaa, count: 9"), 1);

  // One busy reply more than before. The tenth ends the exchange with an error, although a proper
  // echo would have followed it.
  ASSERT_TRUE(world().AddRule(id_, MakeRule({0x05, 0x51, 0x2C}, Action::kBusy, {}, 1, 10)).ok());
  auto busy = keyboard->WriteAndRead(command, 64);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "0xff 0xaa replied 10 times");
  EXPECT_EQ(log_->Count("Failed to read data: 0xff 0xaa, count: 10"), 1);

  // The echo that followed the tenth busy reply is not taken as the next command's answer.
  auto next = keyboard->WriteAndRead(Report({0x12, 0x03}), 64);
  ASSERT_TRUE(next.ok());
  // The stale echo would begin with 0x51, so the first byte is enough to tell the two answers
  // apart.
  EXPECT_EQ((*next)[0], 0x12);

  // A reply that does not echo the command is handed back for the caller to judge.
  ASSERT_TRUE(world().AddRule(id_, MakeRule({0x05, 0x51, 0x2D}, Action::kReply, {0x05, 0x33, 0x44})).ok());
  auto other = keyboard->WriteAndRead(Report({0x51, 0x2D}), 64);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, Report({0x33, 0x44}));
  transport->Close();
}

TEST_F(VornTransportTest, KeyboardReceiver6789IsOneUnframedKeyboardKeepingTheHotplugSerial) {
  // Plugged directly because PlugReceiver builds the kind with a pairing list; id_ is set by hand
  // so that the path lookup and Inject keep working.
  id_ = world().Plug(devsim::KeyboardReceiver(6789, "KQ20RCV00001"));
  auto transport = OpenOk(6789, "KQ20RCV00001");
  ASSERT_EQ(transport->GetDevices().size(), 1u);
  auto device = std::dynamic_pointer_cast<qyx::service::VornDevice>(transport->GetDevices().at(0));
  EXPECT_TRUE(device->IsNotVorn());
  EXPECT_EQ(device->GetProductID(), 6789);
  EXPECT_EQ(device->GetConnectionType(), "vorn");
  EXPECT_EQ(device->GetSerialNumber(), "KQ20RCV00001");
  // With no serial query sent, the serial given at plug time serves both as the device's own and
  // as the dongle's.
  EXPECT_EQ(device->GetDongleSerialNumber(), "KQ20RCV00001");
  EXPECT_EQ(log_->Count("Device is KQ20 wireless, return serial number"), 1);
  // No pairing or serial query: booster and status only, unframed, on its control interface.
  const std::string control = PathOf(id_, 0xFF00);
  // Two writes in total, each starting with the command's own first byte and not with a control
  // report id.
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, Bytes>>{{control, Report({0x7D, 0x20, 0x02})},
                                                                     {control, Report({0x12, 0x03})}}));
  // Commands and replies unframed: the reply is taken from its first byte.
  world().ClearWrites();
  ASSERT_TRUE(world().AddRule(id_, MakeRule({0x51, 0x2C}, Action::kReply, Report({0x51, 0x2C, 0x77}))).ok());
  auto reply = device->WriteAndRead(Report({0x51, 0x2C, 0x01}), 64);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, Report({0x51, 0x2C, 0x77}));
  EXPECT_EQ(Writes().at(0).second, Report({0x51, 0x2C, 0x01}));

  // Every input report of its receiver is its own.
  Recorder recorder;
  device->StartEventHandler(recorder.Handler());
  // Commands to this receiver carry no report id, but its input reports do: the leading 04 is
  // removed, and the handler gets 92 00 00 07. The 04 is not matched against an event id from a
  // pairing slot.
  ASSERT_TRUE(world().Inject(id_, {0x04, 0x92, 0x00, 0x00, 0x07}).ok());
  ASSERT_TRUE(WaitFor([&] { return recorder.Size() == 1; }));
  const KeyEventData e = recorder.Events().at(0);
  EXPECT_EQ(e.ProductID, 6789);
  EXPECT_EQ(e.SerialNumber, "KQ20RCV00001");
  EXPECT_EQ(e.Data, (Bytes{0x92, 0x00, 0x00, 0x07}));
  EXPECT_EQ(e.DongleSN, "KQ20RCV00001");
  EXPECT_TRUE(e.IsVornDongle);
  transport->Close();
}

TEST_F(VornTransportTest, OneReaderHandsEveryReportToItsOwnDeviceNoneLost) {
  PlugReceiver();
  auto transport = OpenOk(kReceiverPid, kReceiverSerial);
  auto keyboard = transport->GetDevices().at(0);
  auto mouse = transport->GetDevices().at(1);
  Recorder keyboard_events;
  Recorder mouse_events;
  // Reports that arrive before the last device has its handler wait for it.
  keyboard->StartEventHandler(keyboard_events.Handler());
  // The mouse's report is injected first and has no handler yet. If reading began with the
  // keyboard's handler alone, this report would have nowhere to go and the mouse count below would
  // stay one short.
  ASSERT_TRUE(world().Inject(id_, {0x08, 0x12, 0x08, 0x05}).ok());
  ASSERT_TRUE(world().Inject(id_, {0x06, 0x92, 0x00, 0x00, 0x01}).ok());
  mouse->StartEventHandler(mouse_events.Handler());

  constexpr int kReports = 1000;
  // The index is split into a high and a low byte so that each report can be recognised later: 998
  // reaches the keyboard as 92 03 00 E6, and 999 reaches the mouse as 12 08 05 03 E7.
  for (int i = 0; i < kReports; ++i) {
    const auto n = static_cast<uint8_t>(i);
    const auto h = static_cast<uint8_t>(i >> 8);
    // Interleaved: keyboard (event id 6), mouse (8), a report of nobody (9).
    if (i % 2 == 0) {
      ASSERT_TRUE(world().Inject(id_, {0x06, 0x92, h, 0x00, n}).ok());
    } else {
      ASSERT_TRUE(world().Inject(id_, {0x08, 0x12, 0x08, 0x05, h, n}).ok());
    }
    // Ten reports, at 0, 100 and so on to 900, carry an event id that neither device owns. They
    // must reach neither handler, or the exact counts below are exceeded.
    if (i % 100 == 0) {
      ASSERT_TRUE(world().Inject(id_, {0x09, 0x92, 0x00, 0x00, 0x00}).ok());
    }
  }
  // Each device gets its half of the 1000 plus the one report injected before the loop, so 501.
  // The long timeout allows for the number of reports, and the counts are printed on failure to
  // show which side fell short.
  ASSERT_TRUE(WaitFor([&] { return keyboard_events.Size() == kReports / 2 + 1 && mouse_events.Size() == kReports / 2 + 1; },
                      std::chrono::seconds(20)))
      << keyboard_events.Size() << " " << mouse_events.Size();
  const auto kb = keyboard_events.Events();
  const auto ms = mouse_events.Events();
  EXPECT_EQ(kb.front().Data, (Bytes{0x92, 0x00, 0x00, 0x01}));
  EXPECT_EQ(ms.front().Data, (Bytes{0x12, 0x08, 0x05}));
  for (int i = 0; i < kReports; ++i) {
    const auto n = static_cast<uint8_t>(i);
    const auto h = static_cast<uint8_t>(i >> 8);
    // Even indexes belong to the keyboard and odd ones to the mouse. Position 0 holds the early
    // report, so index i sits at 1 + i / 2: 0 maps to 1, and both 998 and 999 map to 500, the last
    // entry. Checking by position proves order as well as completeness.
    const KeyEventData& e = i % 2 == 0 ? kb.at(1 + i / 2) : ms.at(1 + i / 2);
    const Bytes want = i % 2 == 0 ? Bytes{0x92, h, 0x00, n} : Bytes{0x12, 0x08, 0x05, h, n};
    ASSERT_EQ(e.Data, want) << i;
    ASSERT_EQ(e.ProductID, i % 2 == 0 ? kKeyboardPid : kMousePid);
    ASSERT_EQ(e.SerialNumber, i % 2 == 0 ? kKeyboardSerial : kMouseSerial);
    ASSERT_EQ(e.DongleSN, kReceiverSerial);
    ASSERT_TRUE(e.IsVornDongle);
  }
  EXPECT_EQ(log_->Count("Start event handler for 6787"), 1);
  EXPECT_EQ(log_->Count("Start event handler for 6802"), 1);

  // Unplugged: each device's input ends with its own line, once.
  ASSERT_TRUE(world().Unplug(id_).ok());
  // One line for each of the two devices, although a single reader serves both.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: ") == 2; }));
  transport->Close();
}

TEST_F(VornTransportTest, OnlineReportRefreshesItsDeviceSerialBeforeItIsHandedOn) {
  std::vector<devsim::PairedDeviceSetup> paired = KeyboardAndMouse();
  PlugReceiver(paired);
  auto transport = OpenOk(kReceiverPid, kReceiverSerial);
  auto keyboard = transport->GetDevices().at(0);
  auto mouse = transport->GetDevices().at(1);
  // Both devices share one recorder, so the sizes waited for below count the reports of keyboard
  // and mouse together.
  Recorder events;
  keyboard->StartEventHandler(events.Handler());
  mouse->StartEventHandler(events.Handler());
  world().ClearWrites();

  // The mouse comes online (its event id, 81 03 xx 01): only its serial is asked again.
  ASSERT_TRUE(world().Inject(id_, {0x08, 0x81, 0x03, 0x00, 0x01}).ok());
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 1; }));
  // The handler has already run when this is checked, so finding both queries here shows that they
  // were sent before the report was handed on. They carry the mouse's control id 07, and the
  // keyboard is not asked.
  EXPECT_EQ(Writes(), (std::vector<std::pair<std::string, Bytes>>{{Control(), Report({0x07, 0x12, 0x03})},
                                                                     {Control(), Report({0x07, 0x12, 0x12, 0x02})}}));
  EXPECT_EQ(events.Events().at(0).ProductID, kMousePid);
  EXPECT_EQ(events.Events().at(0).Data, (Bytes{0x81, 0x03, 0x00, 0x01}));

  // Byte 4 other than 1, or a report too short for it, asks nothing.
  world().ClearWrites();
  // Counted with the report id as byte 0, the first report has 0 in byte 4 and the second ends at
  // byte 2.
  ASSERT_TRUE(world().Inject(id_, {0x06, 0x81, 0x03, 0x00, 0x00}).ok());
  ASSERT_TRUE(world().Inject(id_, {0x06, 0x81, 0x03}).ok());
  // Three in total, with the mouse's report from above. Waiting until both new reports were
  // delivered is what gives the check for no writes its meaning; earlier it would pass simply
  // because nothing had been handled yet.
  ASSERT_TRUE(WaitFor([&] { return events.Size() == 3; }));
  EXPECT_TRUE(world().Writes().empty());
  transport->Close();
  // The reader has ended before the devices go.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("Failed to read event: ") == 2; }));
}

TEST(VornDecodeTest, PairingListAndReceiverSerial) {
  // Calls the decoders directly, without a simulator. The product ids are read low byte first: 83
  // 1A is 0x1A83, which is 6787.
  const Bytes list{0x01, 0xA0, 0x00, 0x02, 0x00, 0x83, 0x1A, 0x05, 0x06, 0x92, 0x1A, 0x07, 0x08};
  auto paired = qyx::service::DecodePairedDevices(list);
  ASSERT_TRUE(paired.ok());
  EXPECT_EQ(paired->NumberOfDevices, 2);
  EXPECT_EQ(paired->DeviceList[0].ProductID, 6787);
  EXPECT_EQ(paired->DeviceList[0].ControlReportID, 5);
  EXPECT_EQ(paired->DeviceList[0].EventReportID, 6);
  EXPECT_EQ(paired->DeviceList[1].ProductID, 6802);
  EXPECT_EQ(paired->DeviceList[1].ControlReportID, 7);
  EXPECT_EQ(paired->DeviceList[1].EventReportID, 8);
  // 12 bytes, one short of the full list. Empty input has to give an error as well, and not a read
  // beyond the end.
  EXPECT_FALSE(qyx::service::DecodePairedDevices(Bytes(list.begin(), list.end() - 1)).ok());
  EXPECT_FALSE(qyx::service::DecodePairedDevices({}).ok());

  // Thirteen letters follow the five leading bytes, one more than a serial holds, so the M shows
  // that decoding stops after twelve.
  Bytes serial = Report({0x01, 0xA1, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'});
  const auto decoded = qyx::service::DecodeReceiverSerial(serial);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), "ABCDEFGHIJKL");
  // 16 bytes cut off the twelfth character. A partial serial is refused, not returned shortened.
  EXPECT_FALSE(qyx::service::DecodeReceiverSerial(Bytes(serial.begin(), serial.begin() + 16)).ok());
}

}  // namespace
