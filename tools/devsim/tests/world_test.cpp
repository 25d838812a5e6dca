/*
 * Drives a simulated HID bus through hidapi-shaped calls: a test plugs in a described device,
 * opens one of its nodes by path, writes commands and checks the bytes, return codes and error
 * texts that come back. The fixture holds a World of its own for each test, so ids, rules and the
 * write log start fresh, and it closes the handles opened through its helper. On a keyboard
 * without a shared node, path suffix 3 answers commands and suffix 2 delivers injected reports.
 * Blocking reads run on a second thread while the test unplugs, closes, wakes or injects. One test
 * uses the process-wide World and its function table instead, and resets it before and after.
 */
#include "devsim/world.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotplug_recorder.h"

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kKeyboardPid = 6787;
constexpr uint16_t kMousePid = 6802;
const std::string kSerial = "KB0123456789";

// Works by resize, so a head longer than `size` is cut and size 0 gives an empty vector; the rule
// script test relies on that for steps that read nothing.
Bytes Padded(Bytes head, size_t size) {
  head.resize(size, 0);
  return head;
}

// Fills a command to 64 bytes: {0x12, 0x03} becomes those two bytes and 62 zeros. Tests that need
// a short write build Bytes directly.
Bytes Command(Bytes head) { return Padded(std::move(head), 64); }

// Reads CLOCK_MONOTONIC so that the result can be compared with the write log's monotonic_ns. The
// cast comes before the multiplication to keep the arithmetic in 64 bits.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// googletest builds a new fixture object for each test. TearDown runs while world_ is still alive,
// so handles are closed before the World that issued them is destroyed.
class WorldTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Some of these handles belong to devices the test has already unplugged; they are still
    // closed here.
    for (hid_device* d : open_) world_.HidClose(d);
  }

  // Records only handles that were really opened, so TearDown never closes a null one. A test that
  // closes its handle itself calls HidOpenPath directly to keep it off this list.
  hid_device* Open(const std::string& path) {
    hid_device* d = world_.HidOpenPath(path.c_str());
    if (d != nullptr) open_.push_back(d);
    return d;
  }

  // The path hidapi lists for the first collection on `page` of device `pid`.
  std::string PathOf(uint16_t pid, uint16_t page) {
    // The path is copied into a string because the list entries are freed before the return. An
    // empty result means that no collection matched.
    std::string path;
    hid_device_info* head = world_.HidEnumerate(kVendorId, pid);
    for (auto* i = head; i != nullptr; i = i->next) {
      if (i->usage_page == page && path.empty()) path = i->path;
    }
    World::HidFreeEnumeration(head);
    return path;
  }

  int Write(hid_device* d, const Bytes& b) { return world_.HidWrite(d, b.data(), b.size()); }

  // Reads one report; nullopt-like empty vector plus rc for failures.
  std::pair<int, Bytes> Read(hid_device* d, size_t len, int ms) {
    // The 0xEE filler exposes bytes the call claims to have read but did not write; a zeroed
    // buffer would look like correct padding.
    Bytes buf(len, 0xEE);
    int rc = world_.HidReadTimeout(d, buf.data(), buf.size(), ms);
    // A failed read returns -1, which as a size_t would ask for a huge vector, so zero and
    // negative results both give an empty one.
    buf.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
    return {rc, buf};
  }

  std::string ErrorText(hid_device* d) {
    // Narrows one character at a time, which is exact only for ASCII; the messages compared in
    // these tests are ASCII.
    std::wstring w = world_.HidError(d);
    return std::string(w.begin(), w.end());
  }

  World world_;
  std::vector<hid_device*> open_;
};

TEST_F(WorldTest, EnumeratesEveryCollectionOfThePluggedProductInDescriptorOrder) {
  const std::string kb = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  world_.Plug(UsbMouse(kMousePid, "MS0123456789"));

  struct Row {
    std::string path;
    uint16_t page, usage;
    int iface;
  };
  // On this layout each collection has its own node, so the path suffix and the interface number
  // run together from 0 to 3.
  const std::vector<Row> expected = {
      {"sim:" + kb + ":0", 0x0001, 0x0006, 0},
      {"sim:" + kb + ":1", 0x000C, 0x0001, 1},
      {"sim:" + kb + ":2", 0xFFC0, 0x0001, 2},
      {"sim:" + kb + ":3", 0xFF00, 0x0001, 3},
  };
  hid_device_info* head = world_.HidEnumerate(kVendorId, kKeyboardPid);
  size_t n = 0;
  for (auto* i = head; i != nullptr; i = i->next, ++n) {
    // Stops the test before expected[n] is read out of range if the list is longer than the table.
    ASSERT_LT(n, expected.size());
    EXPECT_EQ(i->path, expected[n].path);
    EXPECT_EQ(i->usage_page, expected[n].page);
    EXPECT_EQ(i->usage, expected[n].usage);
    EXPECT_EQ(i->interface_number, expected[n].iface);
    EXPECT_EQ(i->vendor_id, 0x0B05);
    EXPECT_EQ(i->product_id, kKeyboardPid);
    EXPECT_EQ(std::wstring(i->serial_number), L"KB0123456789");
    EXPECT_EQ(i->bus_type, HID_API_BUS_USB);
  }
  // The loop checks only the entries that exist, so this count is what catches a list that ends
  // early.
  EXPECT_EQ(n, expected.size());
  World::HidFreeEnumeration(head);

  // The mouse shows its own pages; vendor 0 / product 0 list both devices.
  EXPECT_EQ(PathOf(kMousePid, 0xFF00), "");
  EXPECT_NE(PathOf(kMousePid, 0xFF01), "");
  EXPECT_NE(PathOf(kMousePid, 0xFFC1), "");
  // The keyboard contributes four collections, as checked above, and the mouse the other four.
  size_t all = 0;
  head = world_.HidEnumerate(0, 0);
  for (auto* i = head; i != nullptr; i = i->next) ++all;
  World::HidFreeEnumeration(head);
  EXPECT_EQ(all, 8u);

  // No match is a null head rather than an empty entry. A product of 0 matches any product but
  // does not loosen the vendor filter, as the second call shows.
  EXPECT_EQ(world_.HidEnumerate(kVendorId, 6999), nullptr);
  EXPECT_EQ(world_.HidEnumerate(0x1234, 0), nullptr);
}

TEST_F(WorldTest, SharedNodeListsEventAndControlCollectionsUnderOnePath) {
  world_.Plug(UsbKeyboard(kKeyboardPid, kSerial, /*shared_node=*/true));
  // With a shared node, pages 0xFFC0 and 0xFF00 are two list entries with one path, while the
  // consumer page 0x000C keeps a node of its own.
  EXPECT_EQ(PathOf(kKeyboardPid, 0xFFC0), PathOf(kKeyboardPid, 0xFF00));
  EXPECT_NE(PathOf(kKeyboardPid, 0xFFC0), PathOf(kKeyboardPid, 0x000C));
}

TEST_F(WorldTest, AnswersTheDeviceQueriesAndEchoesOtherCommands) {
  DeviceSpec boosted = UsbKeyboard(kKeyboardPid, kSerial);
  boosted.booster = true;
  boosted.status = 7;
  struct Case {
    const char* name;
    DeviceSpec layout;
    Bytes command;
    Bytes reply_head;  // the rest of the 64 bytes is zero
  };
  const DeviceSpec plain = UsbKeyboard(kKeyboardPid, kSerial);
  const Bytes serial_bytes(kSerial.begin(), kSerial.end());
  // Builds a four-byte header followed by the serial as plain characters: 4 + 12 = 16 bytes here,
  // which the comparison pads to 64.
  auto serial_reply = [&](uint8_t b1, uint8_t index) {
    Bytes r = {0x12, b1, index, 0x00};
    r.insert(r.end(), serial_bytes.begin(), serial_bytes.end());
    return r;
  };
  // Status is expected in byte 4, and so is the booster answer: 1 when present, 2 when absent. An
  // echo keeps just the first two command bytes, so {0x51, 0x35, 0x09, 0x09} comes back as 0x51,
  // 0x35 and 62 zeros. A one-byte command still yields a full 64-byte reply.
  const std::vector<Case> cases = {
      {"status", plain, Command({0x12, 0x03}), {0x12, 0x03, 0x00, 0x00, 0x01}},
      {"status of a device reporting 7", boosted, Command({0x12, 0x03}), {0x12, 0x03, 0x00, 0x00, 0x07}},
      {"keyboard serial index 2", plain, Command({0x12, 0x14, 0x02}), serial_reply(0x14, 2)},
      {"mouse-style serial index 1", plain, Command({0x12, 0x12, 0x01}), serial_reply(0x12, 1)},
      {"booster absent", plain, Command({0x7D, 0x20, 0x02}), {0x7D, 0x20, 0x02, 0x00, 0x02}},
      {"booster present", boosted, Command({0x7D, 0x20, 0x02}), {0x7D, 0x20, 0x02, 0x00, 0x01}},
      {"other command echoed", plain, Command({0x51, 0x35, 0x09, 0x09}), {0x51, 0x35}},
      {"short command echoed", plain, Bytes{0x33}, {0x33}},
      {"leading report id 0 stripped", plain, Command({0x00, 0x12, 0x03}), {0x12, 0x03, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plugs in its own device and unplugs it at the end, because the layout varies and
    // no reply may carry over to the next case.
    const std::string id = world_.Plug(c.layout);
    hid_device* control = Open("sim:" + id + ":3");
    ASSERT_NE(control, nullptr);
    // The count returned is the length passed in, including a leading report id 0 that is stripped
    // before the command is interpreted.
    ASSERT_EQ(Write(control, c.command), static_cast<int>(c.command.size()));
    auto [rc, reply] = Read(control, 64, 1000);
    ASSERT_EQ(rc, 64);
    EXPECT_EQ(reply, Padded(c.reply_head, 64));
    ASSERT_TRUE(world_.Unplug(id).ok());
  }
}

TEST_F(WorldTest, NumberedNodeDeliversReportIdPlusFullReport) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial, /*shared_node=*/true));
  hid_device* control = Open(PathOf(kKeyboardPid, 0xFF00));
  ASSERT_NE(control, nullptr);

  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  // The same status query that gives 64 bytes on an unnumbered node gives 65 here, so the buffer
  // must have room for the report id as well.
  auto [rc, reply] = Read(control, 65, 1000);
  EXPECT_EQ(rc, 65);
  EXPECT_EQ(reply, Padded({0x12, 0x03, 0x00, 0x00, 0x01}, 65));

  // A shorter buffer gets the front of the report, as hidapi truncates.
  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  std::tie(rc, reply) = Read(control, 4, 1000);
  EXPECT_EQ(reply, (Bytes{0x12, 0x03, 0x00, 0x00}));

  // Report id 0 is meaningless on a node with numbered reports.
  EXPECT_EQ(Write(control, Command({0x00, 0x12, 0x03})), -1);
  EXPECT_EQ(ErrorText(control), "Report id 0 written to an interface with numbered reports");
  // A zero-wait read finds nothing, which shows two things: the 61 bytes cut off by the four-byte
  // read were dropped, not kept for a later read, and the refused write queued no answer.
  EXPECT_EQ(Read(control, 65, 0).first, 0);
  (void)id;
}

TEST_F(WorldTest, EveryHandleOfASharedNodeSeesEveryReport) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial, /*shared_node=*/true));
  hid_device* control = Open(PathOf(kKeyboardPid, 0xFF00));
  hid_device* event = Open(PathOf(kKeyboardPid, 0xFFC0));
  ASSERT_TRUE(control && event);
  // One injected report must reach both handles, so a read on one may not consume the other's
  // copy. The three bytes arrive at their own length despite the 22-byte buffer.
  ASSERT_TRUE(world_.Inject(id, {0x05, 0xAA, 0xBB}).ok());
  EXPECT_EQ(Read(control, 22, 1000).second, (Bytes{0x05, 0xAA, 0xBB}));
  EXPECT_EQ(Read(event, 22, 1000).second, (Bytes{0x05, 0xAA, 0xBB}));
  // Answers are shared in the same way: the command is written through `control`, yet its 65-byte
  // reply is also readable through `event`.
  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  EXPECT_EQ(Read(event, 65, 1000).first, 65);
}

TEST_F(WorldTest, RulesScriptRepliesPerPrefixInOrderAndExpire) {
  // One write and the read that follows it. The steps of a case share a device, so the uses
  // counted against a rule carry over from step to step.
  struct Step {
    Bytes command;
    int rc;            // expected read result (0: time-out)
    Bytes reply_head;  // padded to rc bytes when rc > 0
  };
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<Step> steps;
  };
  const Bytes kStatus = Command({0x12, 0x03});
  const Bytes kSn2 = Command({0x12, 0x14, 0x02});
  const Bytes kSn1 = Command({0x12, 0x14, 0x01});
  Bytes sn_reply = {0x12, 0x14, 0x02, 0x00};
  sn_reply.insert(sn_reply.end(), kSerial.begin(), kSerial.end());
  using A = Rule::Action;
  // Rules are filled by position: prefix, action, reply bytes, delay, number of uses, error text.
  // A count of -1 never runs out and 0 never applies. In the case with two rules, the first status
  // command uses up the {0x12} rule and gets 0x01; the second falls through to the empty prefix
  // and gets 0x02, as does the 0x7D command, which only the empty prefix matches.
  const std::vector<Case> cases = {
      {"ff aa twice, then the default answer",
       {{{0x12, 0x14}, A::kFfAa, {}, milliseconds(0), 2, ""}},
       {{kSn2, 64, {0xFF, 0xAA}}, {kSn2, 64, {0xFF, 0xAA}}, {kSn2, 64, sn_reply}}},
      {"exact short reply, unpadded",
       {{{0x12, 0x03}, A::kReply, {0x12, 0x03, 0x00}, milliseconds(0), -1, ""}},
       {{kStatus, 3, {0x12, 0x03, 0x00}}, {kStatus, 3, {0x12, 0x03, 0x00}}}},
      {"silence times out",
       {{{0x12, 0x03}, A::kSilence, {}, milliseconds(0), 1, ""}},
       {{kStatus, 0, {}}, {kStatus, 64, {0x12, 0x03, 0x00, 0x00, 0x01}}}},
      {"a longer prefix leaves other indexes alone",
       {{{0x12, 0x14, 0x01}, A::kFfAa, {}, milliseconds(0), -1, ""}},
       {{kSn1, 64, {0xFF, 0xAA}}, {kSn2, 64, sn_reply}}},
      {"the first rule added wins; an empty prefix matches everything",
       {{{0x12}, A::kReply, {0x01}, milliseconds(0), 1, ""},
        {{}, A::kReply, {0x02}, milliseconds(0), -1, ""}},
       {{kStatus, 1, {0x01}}, {kStatus, 1, {0x02}}, {Command({0x7D, 0x20}), 1, {0x02}}}},
      {"times 0 never matches",
       {{{0x12, 0x03}, A::kFfAa, {}, milliseconds(0), 0, ""}},
       {{kStatus, 64, {0x12, 0x03, 0x00, 0x00, 0x01}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
    // Added in table order, which matters because the earliest rule that still applies is the one
    // used.
    for (const auto& r : c.rules) ASSERT_TRUE(world_.AddRule(id, r).ok());
    hid_device* control = Open("sim:" + id + ":3");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      ASSERT_EQ(Write(control, s.command), 64);
      // An expected silence costs the whole time-out, so it is kept to 60 ms; an expected reply
      // ends the read early and can be given a full second.
      auto [rc, reply] = Read(control, 64, s.rc == 0 ? 60 : 1000);
      EXPECT_EQ(rc, s.rc);
      // The clamp keeps a -1 from turning into a huge padding size, so a failed read shows up as a
      // plain mismatch.
      EXPECT_EQ(reply, Padded(s.reply_head, static_cast<size_t>(std::max(rc, 0))));
    }
    ASSERT_TRUE(world_.Unplug(id).ok());
  }
}

TEST_F(WorldTest, ClearRulesRestoresDefaultAnswers) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  ASSERT_TRUE(world_.AddRule(id, {{0x12, 0x03}, Rule::Action::kFfAa, {}, milliseconds(0), -1, ""}).ok());
  ASSERT_TRUE(world_.ClearRules(id).ok());
  hid_device* control = Open("sim:" + id + ":3");
  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  EXPECT_EQ(Read(control, 64, 1000).second, Padded({0x12, 0x03, 0x00, 0x00, 0x01}, 64));
  // Scripting an id that was never plugged in must report an error instead of being ignored.
  EXPECT_FALSE(world_.AddRule("dev999", {}).ok());
  EXPECT_FALSE(world_.ClearRules("dev999").ok());
}

TEST_F(WorldTest, DelayedReplyArrivesAfterItsDelay) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  // This rule leaves its reply empty and gets the default answer late; the next one supplies two
  // bytes, which are delivered late and unpadded.
  ASSERT_TRUE(world_.AddRule(id, {{0x51, 0x35}, Rule::Action::kDelay, {}, milliseconds(150), -1, ""}).ok());
  ASSERT_TRUE(
      world_.AddRule(id, {{0x12}, Rule::Action::kDelay, {0x12, 0x99}, milliseconds(30), -1, ""}).ok());
  hid_device* control = Open("sim:" + id + ":3");

  // Taken before the write, so the time measured covers the rule's whole delay and the lower bound
  // below cannot fail through slow scheduling.
  const auto start = Clock::now();
  ASSERT_EQ(Write(control, Command({0x51, 0x35})), 64);
  // Gives up after 40 of the 150 ms, proving that the answer is held back. The second read then
  // waits out the remainder, about 110 ms.
  EXPECT_EQ(Read(control, 64, 40).first, 0);
  auto [rc, reply] = Read(control, 64, 2000);
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_EQ(rc, 64);
  EXPECT_EQ(reply, Padded({0x51, 0x35}, 64));  // empty reply: the default answer, late

  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  EXPECT_EQ(Read(control, 64, 2000).second, (Bytes{0x12, 0x99}));
}

TEST_F(WorldTest, DelayedReplyForAnUnpluggedDeviceIsDropped) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  // The empty prefix catches whatever command is written, so the reply is certain to be pending
  // when the device goes away.
  ASSERT_TRUE(world_.AddRule(id, {{}, Rule::Action::kDelay, {}, milliseconds(20), -1, ""}).ok());
  hid_device* control = Open("sim:" + id + ":3");
  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  ASSERT_TRUE(world_.Unplug(id).ok());
  std::this_thread::sleep_for(milliseconds(40));  // let the timer fire into the void
  // Expects -1, not 0: the handle reports the lost device, and neither the late reply nor an
  // ordinary time-out takes its place.
  EXPECT_EQ(Read(control, 64, 10).first, -1);
}

TEST_F(WorldTest, WriteErrorRuleFailsTheWriteWithItsText) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  ASSERT_TRUE(
      world_.AddRule(id, {{0x12, 0x03}, Rule::Action::kWriteError, {}, milliseconds(0), 1, "Broken pipe"})
          .ok());
  // Same prefix as the rule above, each good for one use. The first write fails with the first
  // rule's text, the second with this rule's, and the third finds both spent and succeeds.
  ASSERT_TRUE(world_.AddRule(id, {{0x12, 0x03}, Rule::Action::kWriteError, {}, milliseconds(0), 1, ""}).ok());
  hid_device* control = Open("sim:" + id + ":3");
  EXPECT_EQ(Write(control, Command({0x12, 0x03})), -1);
  EXPECT_EQ(ErrorText(control), "Broken pipe");
  EXPECT_EQ(Read(control, 64, 0).first, 0);  // nothing delivered
  EXPECT_EQ(Write(control, Command({0x12, 0x03})), -1);
  EXPECT_EQ(ErrorText(control), "");  // a failure without error text
  EXPECT_EQ(Write(control, Command({0x12, 0x03})), 64);
  // A successful write replaces the error text left by the failed one.
  EXPECT_EQ(ErrorText(control), "Success");
}

TEST_F(WorldTest, WriteLogKeepsPathExactBytesAndMonotonicTimes) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  hid_device* control = Open("sim:" + id + ":3");
  hid_device* event = Open("sim:" + id + ":2");
  // Together with `after`, this brackets the three writes, so the logged times are checked against
  // real clock readings and not just against each other.
  const int64_t before = NowNs();
  const Bytes first = Command({0x7D, 0x20, 0x02});
  const Bytes second = {0x00, 0x12, 0x03};
  const Bytes third = {0x01, 0x02};
  ASSERT_EQ(Write(control, first), 64);
  ASSERT_EQ(Write(control, second), 3);
  ASSERT_EQ(Write(event, third), 2);
  const int64_t after = NowNs();

  auto log = world_.Writes();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "sim:" + id + ":3");
  EXPECT_EQ(log[0].data, first);
  // The log keeps the leading report id 0 that command handling strips, so a test can check
  // exactly what its caller sent.
  EXPECT_EQ(log[1].data, second);
  EXPECT_EQ(log[2].path, "sim:" + id + ":2");
  EXPECT_EQ(log[2].data, third);
  EXPECT_GE(log[0].monotonic_ns, before);
  // Equal times are allowed, since two quick writes may get the same clock reading.
  EXPECT_LE(log[0].monotonic_ns, log[1].monotonic_ns);
  EXPECT_LE(log[1].monotonic_ns, log[2].monotonic_ns);
  EXPECT_LE(log[2].monotonic_ns, after);
  // A write to the event node is not answered.
  EXPECT_EQ(Read(event, 64, 0).first, 0);

  world_.ClearWrites();
  EXPECT_TRUE(world_.Writes().empty());
}

TEST_F(WorldTest, InjectedReportsAreReadInOrderFromTheEventNode) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  // No handle open yet: like hidraw, nobody queues the report.
  ASSERT_TRUE(world_.Inject(id, {0x01, 0x99}).ok());
  hid_device* event = Open("sim:" + id + ":2");
  hid_device* consumer = Open("sim:" + id + ":1");
  // Both handles were opened after the first injection, so a zero-wait read must not find that
  // report.
  EXPECT_EQ(Read(event, 22, 0).first, 0);

  const Bytes a = {0x04, 0x01, 0x02, 0x03};
  const Bytes b = {0x04, 0x05};
  ASSERT_TRUE(world_.Inject(id, a).ok());
  ASSERT_TRUE(world_.Inject(id, b).ok());
  // The last argument selects the node by usage page. The calls without it land on the event node,
  // and this one must show up only on the consumer handle.
  ASSERT_TRUE(world_.Inject(id, {0x02, 0xE9, 0x00}, 0x000C).ok());
  // Report boundaries survive: the two reports total six bytes and would fit the 22-byte buffer
  // together, yet each read returns exactly one.
  EXPECT_EQ(Read(event, 22, 1000).second, a);
  EXPECT_EQ(Read(event, 22, 1000).second, b);
  EXPECT_EQ(Read(event, 22, 0).first, 0);
  EXPECT_EQ(Read(consumer, 8, 1000).second, (Bytes{0x02, 0xE9, 0x00}));

  EXPECT_FALSE(world_.Inject(id, a, 0x1234).ok());
  EXPECT_FALSE(world_.Inject("dev999", a).ok());
}

TEST_F(WorldTest, ReadTimeoutWaitsItsTimeAndZeroDoesNotWait) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  hid_device* event = Open("sim:" + id + ":2");
  auto start = Clock::now();
  EXPECT_EQ(Read(event, 22, 0).first, 0);
  // The bound is well above zero to leave room for scheduling; it only has to tell an immediate
  // return from a real wait.
  EXPECT_LT(Clock::now() - start, milliseconds(50));
  start = Clock::now();
  EXPECT_EQ(Read(event, 22, 80).first, 0);
  EXPECT_GE(Clock::now() - start, milliseconds(80));

  // A report arriving during the wait ends it early.
  std::thread injector([&] {
    // Gives the main thread time to enter its read. Should the injection win anyway, the report is
    // queued on the open handle and the read still returns it.
    std::this_thread::sleep_for(milliseconds(30));
    (void)world_.Inject(id, {0x04, 0x07});
  });
  start = Clock::now();
  EXPECT_EQ(Read(event, 22, 5000).second, (Bytes{0x04, 0x07}));
  // Far below the 5000 ms limit, so only a read that was ended by the report can pass.
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  // A std::thread still joinable at its destruction terminates the program, and this one also uses
  // locals of the test.
  injector.join();
}

TEST_F(WorldTest, UnplugEndsABlockedReadAndFailsLaterCalls) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  const std::string path = "sim:" + id + ":2";
  hid_device* event = Open(path);
  hid_device* control = Open("sim:" + id + ":3");
  // A time-out of -1 waits without limit, so only the unplug can end this read. std::launch::async
  // forces a real thread; a deferred task would not start until get().
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1).first; });
  EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(world_.Unplug(id).ok());
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_EQ(ErrorText(event), "Device disconnected");

  // The unplug affects every handle of the device, including this one, which had no read in
  // progress.
  EXPECT_EQ(Write(control, Command({0x12, 0x03})), -1);
  EXPECT_EQ(Read(control, 64, 10).first, -1);
  wchar_t text[32];
  EXPECT_EQ(world_.HidSerial(control, text, 32), -1);
  EXPECT_EQ(world_.HidOpenPath(path.c_str()), nullptr);
  EXPECT_EQ(world_.HidEnumerate(kVendorId, kKeyboardPid), nullptr);
  EXPECT_FALSE(world_.Unplug(id).ok());
}

TEST_F(WorldTest, CloseEndsAReadBlockedOnTheSameHandleAndLeavesOthersAlone) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  // Opened without the helper because the test closes this handle itself.
  hid_device* event = world_.HidOpenPath(("sim:" + id + ":2").c_str());
  hid_device* control = Open("sim:" + id + ":3");
  ASSERT_NE(event, nullptr);
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1).first; });
  // Should the close fail to wake the reader, unplugging frees it so the test fails, not hangs.
  struct Release {
    World& world;
    std::string id;
    // `release` is declared after `reader`, so it is destroyed first. The order matters: the
    // destructor of a future from std::launch::async waits for its task, and the unplug here is
    // what lets a stuck read finish.
    ~Release() { (void)world.Unplug(id); }
  } release{world_, id};
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);

  // A blocked reader holds up no exchange on another handle.
  ASSERT_EQ(Write(control, Command({0x12, 0x03})), 64);
  EXPECT_EQ(Read(control, 64, 1000).first, 64);
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);

  world_.HidClose(event);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  // The stale handle only misses; it never reaches another device.
  EXPECT_EQ(Write(event, Command({0x12, 0x03})), -1);
  EXPECT_EQ(Read(event, 22, 0).first, -1);
  // Closing the handle a second time must change nothing, and the write that follows shows that
  // the other handle still works.
  world_.HidClose(event);
  EXPECT_EQ(Write(control, Command({0x12, 0x03})), 64);
}

TEST_F(WorldTest, WakeEndsABlockedReadWithZeroAndTheHandleGoesOn) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  hid_device* event = Open("sim:" + id + ":2");
  struct Release {
    World& world;
    std::string id;
    ~Release() { (void)world.Unplug(id); }
  } release{world_, id};
  auto reader = std::async(std::launch::async, [&] { return Read(event, 22, -1).first; });
  EXPECT_EQ(reader.wait_for(milliseconds(30)), std::future_status::timeout);
  world_.HidWake(event);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  // Zero is also what a time-out returns, so the caller sees an ordinary empty read and not the -1
  // of a closed or unplugged handle.
  EXPECT_EQ(reader.get(), 0);

  // A wake with no read waiting is kept for the next read, once.
  world_.HidWake(event);
  // Waits without limit, so it returns only because the earlier wake was remembered. The read
  // started next must block, which shows that the wake was used up.
  EXPECT_EQ(Read(event, 22, -1).first, 0);
  auto next = std::async(std::launch::async, [&] { return Read(event, 22, -1); });
  EXPECT_EQ(next.wait_for(milliseconds(30)), std::future_status::timeout);
  ASSERT_TRUE(world_.Inject(id, {0x04, 0x01}).ok());
  ASSERT_EQ(next.wait_for(milliseconds(2000)), std::future_status::ready);
  EXPECT_EQ(next.get().second, (Bytes{0x04, 0x01}));
}

TEST_F(WorldTest, ManyReadersAndClosesRaceSafely) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  for (int round = 0; round < 20; ++round) {
    // Each round opens a fresh handle and closes it while three threads read from it, with an
    // injected report competing for the same moment.
    hid_device* event = world_.HidOpenPath(("sim:" + id + ":2").c_str());
    std::vector<std::thread> readers;
    std::atomic<int> ended{0};
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        Bytes buf(22);
        // A reader that receives the report goes round again and leaves only on 0 or -1. If the
        // close comes first, the thread reads from a handle that is already closed, and that call
        // must return too.
        while (world_.HidReadTimeout(event, buf.data(), buf.size(), -1) > 0) {
        }
        ++ended;
      });
    }
    (void)world_.Inject(id, {0x04, 0x01});
    world_.HidClose(event);
    // The threads hold references to this round's handle variable and counter, so they must all
    // finish before the round ends.
    for (auto& t : readers) t.join();
    EXPECT_EQ(ended.load(), 3);
  }
}

TEST_F(WorldTest, StringQueriesAnswerWideTextCutToTheBuffer) {
  DeviceSpec layout = UsbMouse(kMousePid, "MS0123456789");
  layout.manufacturer = "VESK";
  layout.product = "Souris \xC3\xA9l\xC3\xA9gante";  // UTF-8 becomes one wide character each
  const std::string id = world_.Plug(layout);
  hid_device* control = Open("sim:" + id + ":3");
  wchar_t text[128];
  ASSERT_EQ(world_.HidManufacturer(control, text, 128), 0);
  EXPECT_EQ(std::wstring(text), L"VESK");
  ASSERT_EQ(world_.HidProduct(control, text, 128), 0);
  EXPECT_EQ(std::wstring(text), L"Souris \u00e9l\u00e9gante");
  // The length counts wide characters and includes the terminator: 5 leaves room for the four
  // characters of "MS01".
  ASSERT_EQ(world_.HidSerial(control, text, 5), 0);
  EXPECT_EQ(std::wstring(text), L"MS01");
}

TEST_F(WorldTest, InjectedOpenFailureAndUnknownPathsGiveNull) {
  const std::string id = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  const std::string path = "sim:" + id + ":3";
  // The failure is tied to one path; suffix 2 of the same device still opens below. A later
  // FailOpen call replaces the path, after which this one opens again.
  world_.FailOpen(path);
  EXPECT_EQ(world_.HidOpenPath(path.c_str()), nullptr);
  // A failed open leaves no handle to ask, so its message is read with a null one.
  EXPECT_EQ(ErrorText(nullptr), "Failed to open a device with path");
  EXPECT_NE(Open("sim:" + id + ":2"), nullptr);
  world_.FailOpen("");
  EXPECT_NE(Open(path), nullptr);
  EXPECT_EQ(world_.HidOpenPath("/dev/hidraw0"), nullptr);
  EXPECT_EQ(world_.HidOpenPath(nullptr), nullptr);
}

TEST(WorldInstanceTest, TableReachesTheSharedWorldAndInitFailureIsInjectable) {
  World& world = World::Instance();
  // This World outlives the test and is shared by the whole process, so it is brought to a known
  // state before anything is checked.
  world.Reset();
  const auto& api = World::Api();
  EXPECT_EQ(api.init(), 0);
  // The value given is what init returns from then on, until another FailInit or a Reset.
  world.FailInit(-1);
  EXPECT_EQ(api.init(), -1);
  world.FailInit(0);
  EXPECT_EQ(api.init(), 0);

  const std::string id = world.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  hid_device_info* head = api.enumerate(kVendorId, kKeyboardPid);
  ASSERT_NE(head, nullptr);
  std::string control_path;
  for (auto* i = head; i != nullptr; i = i->next) {
    if (i->usage_page == 0xFF00) control_path = i->path;
  }
  api.free_enumeration(head);
  hid_device* control = api.open_path(control_path.c_str());
  ASSERT_NE(control, nullptr);
  const Bytes cmd = Command({0x12, 0x03});
  ASSERT_EQ(api.write(control, cmd.data(), cmd.size()), 64);
  Bytes buf(64);
  // This entry takes no time-out, so the read relies on the write above having produced an answer.
  ASSERT_EQ(api.read(control, buf.data(), buf.size()), 64);
  EXPECT_EQ(buf, Padded({0x12, 0x03, 0x00, 0x00, 0x01}, 64));
  wchar_t text[64];
  ASSERT_EQ(api.get_serial_number_string(control, text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"KB0123456789");
  EXPECT_EQ(std::wstring(api.error(control)), L"Success");
  // There is no fixture here to close the handle, so the test does it before the Reset below.
  api.close(control);

  // Set just before the Reset so that the init check after it proves the injected failure was
  // cleared.
  world.FailInit(-1);
  world.Reset();  // forgets injected failures and unplugs everything
  EXPECT_EQ(api.init(), 0);
  EXPECT_TRUE(world.Devices().empty());
  EXPECT_TRUE(world.Writes().empty());
  (void)id;
}

TEST_F(WorldTest, HotplugSourceReportsPresentNodesThenChangesThenStops) {
  const std::string kb = world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  // Declared before `source`, so it outlives it: the callbacks hold a reference to this recorder.
  HotplugRecorder rec;
  auto source = world_.HotplugSource();
  ASSERT_TRUE(
      source->Start([&](const auto& i) { rec.Add(true, i); }, [&](const auto& i) { rec.Add(false, i); })
          .ok());
  // Each wait completes one batch of four before the next change is made, which fixes the order:
  // events 0 to 3 are the keyboard's arrivals, 4 to 7 the mouse's, and 8 to 11 the keyboard's
  // removals.
  ASSERT_TRUE(rec.WaitFor(4));
  const std::string mouse = world_.Plug(UsbMouse(kMousePid, "MS0123456789"));
  ASSERT_TRUE(rec.WaitFor(8));
  ASSERT_TRUE(world_.Unplug(kb).ok());
  ASSERT_TRUE(rec.WaitFor(12));
  // Stops before the mouse is unplugged, so its four removals must be missing from the snapshot
  // and the total stays at 12.
  source->Stop();
  (void)world_.Unplug(mouse);

  auto ev = rec.Snapshot();
  ASSERT_EQ(ev.size(), 12u);  // nothing after Stop
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(ev[i].first, i < 8) << i;
  // One record per node, with the node's first collection as udev reports it.
  const auto& control = ev[3].second;
  EXPECT_EQ(control.path, "sim:" + kb + ":3");
  EXPECT_EQ(control.vendor_id, 0x0B05);
  EXPECT_EQ(control.product_id, kKeyboardPid);
  EXPECT_EQ(control.serial_number, kSerial);
  EXPECT_EQ(control.usage_page, 0xFF00);
  EXPECT_EQ(control.usage, 1);
  EXPECT_EQ(control.interface_number, 3);
  EXPECT_EQ(control.bus_type, 1);
  EXPECT_EQ(ev[1].second.usage_page, 0x000C);
  EXPECT_EQ(ev[4].second.product_id, kMousePid);
  // Removals are also reported in node order, beginning with suffix 0.
  EXPECT_EQ(ev[8].second.path, "sim:" + kb + ":0");
}

TEST_F(WorldTest, HotplugSourceMayBeStoppedFromItsOwnCallback) {
  world_.Plug(UsbKeyboard(kKeyboardPid, kSerial));
  auto source = world_.HotplugSource();
  std::atomic<int> calls{0};
  ASSERT_TRUE(StartThenStopFromFirstCallback(*source, calls));
  // The keyboard has four nodes, so three more arrivals would follow if the stop had no effect;
  // the pause gives them time to appear before the count is checked.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace devsim
