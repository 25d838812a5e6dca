/*
 * Exercises Registry, which maps keys to opened transports, finds devices by serial and product
 * id, and runs command exchanges on them. Exchange tests mostly go through a simulated USB
 * keyboard: the fixture plugs it in, opens a transport and registers it, after which rules decide
 * its answers, and the captured log, the recorded writes and the shared clock show what happened.
 * Listing and retry tests use hand-written devices inside ListedTransport instead. Storing and
 * taking out transports happens under the registry lock, while exchanges queue on a separate
 * command lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qyx-service/service/registry.h"
#include "qyx-service/service/usb.h"
#include "sim_fixture.h"

namespace {

using qyx::service::Bytes;
using testsupport::Report;

constexpr const char* kKeyboardSerial = "KB0000000001";

devsim::Rule MakeRule(Bytes prefix, devsim::Rule::Action action, Bytes reply = {}, std::string error = "") {
  devsim::Rule rule;
  rule.prefix = std::move(prefix);
  rule.action = action;
  rule.reply = std::move(reply);
  rule.error_text = std::move(error);
  return rule;
}

class RegistryTest : public testsupport::SimTest {
 protected:
  void TearDown() override {
    {
      // The block ends the registry lock before the Close calls below; closed_ keeps the
      // transports alive until then.
      auto lock = registry_.Lock();
      closed_ = registry_.TakeAll(lock);
    }
    for (auto& t : closed_) t->Close();
    closed_.clear();
    testsupport::SimTest::TearDown();
  }

  // Plugs a simulated USB keyboard and registers its opened transport.
  std::string PlugKeyboard(uint16_t pid = 6787, const std::string& serial = kKeyboardSerial) {
    // The keyboard must be in the simulated world before Open looks for its product id and serial.
    // The returned id is what AddRule and Inject later take to address it.
    const std::string id = world().Plug(devsim::UsbKeyboard(pid, serial));
    auto transport = std::make_shared<qyx::service::USBHIDDevice>(clock_);
    const auto status = transport->Open(pid, serial);
    EXPECT_TRUE(status.ok()) << status.error();
    auto lock = registry_.Lock();
    registry_.Put(lock, qyx::service::DeviceKey(serial, pid), transport);
    return id;
  }

  qyx::service::Registry registry_{clock_};
  std::vector<std::shared_ptr<qyx::service::HIDDeviceInterface>> closed_;
};

// A reply counts when its first two bytes repeat the command's and it is not the failure mark FF
// AA. It is then returned whole: for command 51 20, the answer 51 20 AB passes although its length
// and third byte differ, while 51 21 00 and the single byte 51 give nullopt.
TEST_F(RegistryTest, SendCommandJudgesTheReply) {
  struct Case {
    const char* name;
    std::optional<devsim::Rule> rule;
    Bytes command;
    std::optional<Bytes> want;   // nullopt: no reply
    const char* log;             // a line the exchange must log, or ""
  };
  using A = devsim::Rule::Action;
  const auto echo_short = MakeRule({0x51, 0x20}, A::kReply, {0x51, 0x20, 0xAB});
  const auto ffaa = MakeRule({0x51, 0x20}, A::kFfAa);
  // Here the failure mark also echoes the command, so the case proves that the mark wins over the
  // echo.
  const auto ffaa_for_ffaa = MakeRule({0xFF, 0xAA}, A::kFfAa);
  const auto other = MakeRule({0x51, 0x20}, A::kReply, {0x51, 0x21, 0x00});
  const auto one_byte = MakeRule({0x51, 0x20}, A::kReply, {0x51});
  const auto write_error = MakeRule({0x51, 0x20}, A::kWriteError, {}, "broken pipe");
  // The simulator's default answer repeats the command's first two bytes and not its 0x07.
  Bytes default_reply = Report({0x51, 0x20});
  const Case cases[] = {
      {"default echo is returned whole", std::nullopt, Report({0x51, 0x20, 0x07}), default_reply, ""},
      {"echo with any other bytes", echo_short, Report({0x51, 0x20}), Bytes{0x51, 0x20, 0xAB}, ""},
      {"failure mark", ffaa, Report({0x51, 0x20}), std::nullopt, "Failed to read data: 0xff 0xaa"},
      {"failure mark even for an FF AA command", ffaa_for_ffaa, Report({0xFF, 0xAA}), std::nullopt,
       "Failed to read data: 0xff 0xaa"},
      {"no echo", other, Report({0x51, 0x20}), std::nullopt, ""},
      {"one-byte reply", one_byte, Report({0x51, 0x20}), std::nullopt, ""},
      {"exchange error", write_error, Report({0x51, 0x20}), std::nullopt, "Failed to read data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    const std::string id = PlugKeyboard();
    if (c.rule) {
      ASSERT_TRUE(world().AddRule(id, *c.rule).ok());
    }
    // Count looks at all lines captured so far, so a case needs a log of its own, or the line from
    // one failure-mark case would be counted again in the next. Installing it after PlugKeyboard
    // leaves out what opening logged.
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    EXPECT_EQ(registry_.SendCommand("6787", kKeyboardSerial, c.command), c.want);
    if (*c.log) {
      EXPECT_EQ(log_->Count(c.log), 1);
    } else {
      // A reply turned down for lack of an echo is not logged as a failure; the line belongs to
      // the mark and to exchange errors.
      EXPECT_EQ(log_->Count("Failed to read data"), 0);
    }
    auto lock = registry_.Lock();
    for (auto& t : registry_.TakeAll(lock)) t->Close();
  }
}

TEST_F(RegistryTest, LookupsMatchSerialAndDecimalProductIdExactly) {
  PlugKeyboard();
  struct Case {
    const char* pid;
    const char* sn;
    bool found;
  };
  // The product id is compared as text: 06787 and +6787 denote the same number and are still
  // refused. A serial cut by its last character or written in lower case is refused too.
  const Case cases[] = {
      {"6787", kKeyboardSerial, true},  {"06787", kKeyboardSerial, false}, {"+6787", kKeyboardSerial, false},
      {"6802", kKeyboardSerial, false}, {"6787", "KB000000000", false},     {"6787", "kb0000000001", false},
  };
  for (const auto& c : cases) {
    auto lock = registry_.Lock();
    EXPECT_EQ(registry_.GetDevice(lock, c.pid, c.sn) != nullptr, c.found) << c.pid << " " << c.sn;
  }
  auto lock = registry_.Lock();
  EXPECT_TRUE(registry_.isDeviceExist(lock, kKeyboardSerial));
  EXPECT_FALSE(registry_.isDeviceExist(lock, "R0000000"));
  lock.unlock();
  EXPECT_EQ(registry_.SendCommand("06787", kKeyboardSerial, Report({0x51, 0x20})), std::nullopt);
  EXPECT_EQ(log_->Count("Device not found: KB0000000001 06787"), 1);
  // Each device looked at is logged with the identity sought.
  EXPECT_EQ(log_->Count("Device: KB0000000001 6787"), 1);
  // Counts of one also mean that the GetDevice calls above log nothing of this kind.
  EXPECT_EQ(log_->Count("Target: KB0000000001 06787"), 1);
}

TEST_F(RegistryTest, MultipleCommandsAreSpacedThenTheFirstReplyIsReturned) {
  const std::string id = PlugKeyboard();
  // The first reply read answers the first report; make it the failure mark, which is not judged.
  ASSERT_TRUE(world().AddRule(id, MakeRule({0x60, 0x01}, devsim::Rule::Action::kFfAa)).ok());
  world().ClearWrites();
  clock_.ClearPauses();
  std::vector<size_t> writes_at_pause;
  // The hook runs at each pause and notes how many reports are out by then. The result {1, 2, 3}
  // proves one pause after each write; the pauses alone could all have come at the end.
  clock_.OnSleep([&] { writes_at_pause.push_back(world().Writes().size()); });
  const std::vector<Bytes> reports = {Report({0x60, 0x01}), Report({0x60, 0x02}), Report({0x60, 0x03})};
  const auto reply = registry_.SendMultipleCommands("6787", kKeyboardSerial, reports);
  // The hook refers to the local vector, so it is removed once the exchange is over.
  clock_.OnSleep(nullptr);
  // 5 ms after every report, the last one included, before the first read.
  using std::chrono::milliseconds;
  EXPECT_EQ(clock_.Pauses(), (std::vector<milliseconds>{milliseconds(5), milliseconds(5), milliseconds(5)}));
  EXPECT_EQ(writes_at_pause, (std::vector<size_t>{1, 2, 3}));
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 2u);
  // SendCommand would refuse this reply; a batch hands back whatever bytes come first.
  EXPECT_EQ((*reply)[0], 0xFF);
  EXPECT_EQ((*reply)[1], 0xAA);

  const auto writes = world().Writes();
  ASSERT_EQ(writes.size(), 3u);
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].data, reports[i]) << i;
  EXPECT_EQ(log_->Count("Send multiple command to KB0000000001 6787, amount: 3"), 1);
  EXPECT_EQ(log_->Count("Read multiple command response on KB0000000001 6787, count 1"), 1);
}

TEST_F(RegistryTest, MultipleCommandsGoOnAfterAFailedWrite) {
  const std::string id = PlugKeyboard();
  ASSERT_TRUE(world().AddRule(id, MakeRule({0x60, 0x02}, devsim::Rule::Action::kWriteError, {}, "write refused")).ok());
  world().ClearWrites();
  const auto reply = registry_.SendMultipleCommands("6787", kKeyboardSerial,
                                                    {Report({0x60, 0x01}), Report({0x60, 0x02}), Report({0x60, 0x03})});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0x60);
  EXPECT_EQ((*reply)[1], 0x01);
  EXPECT_EQ(log_->Count("Failed to write data on multiple command: "), 1);
  // The third report still went out after the failed second.
  const auto writes = world().Writes();
  // Checks the last write alone, so the test does not depend on whether the simulator records the
  // refused one. back() needs a non-empty vector.
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().data, Report({0x60, 0x03}));
}

TEST_F(RegistryTest, MultipleCommandsHoldTheTransportExchangeLock) {
  PlugKeyboard();
  world().ClearWrites();
  // Stands in for another exchange in progress on this transport. It must be unlocked before
  // pending.get(), or both threads would wait for ever.
  std::unique_lock usb = registry_.FindDevice("6787", kKeyboardSerial)->LockExchange();
  auto pending = std::async(std::launch::async, [&] {
    return registry_.SendMultipleCommands("6787", kKeyboardSerial, {Report({0x60, 0x01})});
  });
  // While another exchange holds the USB lock nothing may be written.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(world().Writes().empty());
  usb.unlock();
  const auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0x60);
}

// Exchanges queued on the command lock reach the device in the order they asked for it.
TEST_F(RegistryTest, ExchangesWaitingForTheCommandLockGoOutInTheOrderTheyCame) {
  PlugKeyboard();
  world().ClearWrites();
  std::unique_lock held(registry_.commandLock());
  std::vector<std::thread> senders;
  constexpr uint8_t kSenders = 6;
  // The next sender starts once Waiting() has counted the one before, which fixes the arrival
  // order as 0 to 5; without that wait the scheduler would choose it. Even numbers use SendCommand
  // and odd ones SendMultipleCommands, so the two share one queue.
  for (uint8_t i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      if (i % 2 == 0) {
        (void)registry_.SendCommand("6787", kKeyboardSerial, Report({0x51, i}));
      } else {
        (void)registry_.SendMultipleCommands("6787", kKeyboardSerial, {Report({0x51, i})});
      }
    });
    while (registry_.commandLock().Waiting() != i + 1u) std::this_thread::yield();
  }
  held.unlock();
  for (auto& t : senders) t.join();
  std::vector<uint8_t> order;
  for (const auto& [path, data] : Writes()) order.push_back(data.at(1));
  EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
}

// Every reply the device sent and no exchange read (the rest of a batch, a late reply) is dropped
// before the next exchange writes, so replies never fall out of step with their commands.
TEST_F(RegistryTest, LeftOverRepliesNeverAnswerALaterExchange) {
  const std::string id = PlugKeyboard();
  const std::vector<Bytes> batch = {Report({0x60, 0x01}), Report({0x60, 0x02}), Report({0x60, 0x03})};
  // Each report of the batch is answered; the batch returns the first reply and leaves two.
  EXPECT_EQ(registry_.SendMultipleCommands("6787", kKeyboardSerial, batch), Report({0x60, 0x01}));
  // The two leftovers, 60 02 and 60 03, have to go before 51 20 is written; otherwise 60 02 would
  // be read first, fail the echo check and give nullopt.
  EXPECT_EQ(registry_.SendCommand("6787", kKeyboardSerial, Report({0x51, 0x20})), Report({0x51, 0x20}));
  EXPECT_EQ(log_->Count("Dropped a stale reply from 6787:\n00000000  60 02"), 1);
  EXPECT_EQ(log_->Count("Dropped a stale reply from 6787:\n00000000  60 03"), 1);

  // A late reply waiting when a batch starts is not taken for the batch's reply.
  ASSERT_TRUE(world().Inject(id, Report({0x51, 0x20, 0xEE}), 0xFF00).ok());
  // A batch does not judge its reply, so a leftover 51 20 EE would be returned as the answer if it
  // were not dropped.
  EXPECT_EQ(registry_.SendMultipleCommands("6787", kKeyboardSerial, {Report({0x60, 0x05})}), Report({0x60, 0x05}));

  // The serial refresh after a batch reads its own replies: no failed try, no pause.
  EXPECT_TRUE(registry_.SendMultipleCommands("6787", kKeyboardSerial, batch));
  // Removes the batch's own 5 ms pauses, so that a pause found later can come from the refresh
  // alone.
  clock_.ClearPauses();
  auto device = registry_.FindDevice("6787", kKeyboardSerial);
  ASSERT_TRUE(device);
  device->RefreshSerialNumber();
  EXPECT_EQ(device->GetSerialNumber(), kKeyboardSerial);
  EXPECT_TRUE(clock_.Pauses().empty());
}

TEST_F(RegistryTest, UnknownDeviceGivesNoReplyForBothExchanges) {
  EXPECT_EQ(registry_.SendCommand("6787", "NOPE", Report({0x51, 0x20})), std::nullopt);
  EXPECT_EQ(registry_.SendMultipleCommands("6787", "NOPE", {Report({0x51, 0x20})}), std::nullopt);
  EXPECT_EQ(log_->Count("Device not found: NOPE 6787"), 2);
}

// A device of a transport this build may not have yet (receiver, Bluetooth): the listing only
// reads the device model, so a plain device stands in for the transport.
class ListedDevice : public qyx::service::DeviceInterface {
 public:
  ListedDevice(uint16_t pid, std::string type, std::string sn) : pid_(pid), type_(std::move(type)), sn_(std::move(sn)) {}
  qyx::service::ConnectionType GetConnectionType() override { return type_; }
  bool GetDeviceIsWithBooster() override { return false; }
  std::string GetDongleSerialNumber() override { return ""; }
  std::string GetIdentifier() override { return ""; }
  std::string GetName() override { return ""; }
  uint16_t GetProductID() override { return pid_; }
  std::string GetSerialNumber() override {
    if (sn_.empty()) RefreshSerialNumber();
    return sn_;
  }
  std::string CurrentSerialNumber() override { return sn_; }
  uint16_t GetVendorID() override { return 0x0B05; }
  bool IsConnected() override { return true; }
  qyx::Result<Bytes> Read(int) override { return Bytes{}; }
  void RefreshSerialNumber() override {
    ++refreshes;
    // Not empty, so later GetSerialNumber calls do not refresh again.
    sn_ = "REFRESHED";
  }
  void StartEventHandler(qyx::service::EventHandler) override {}
  qyx::Status Write(const Bytes&) override { return {}; }
  qyx::Result<Bytes> WriteAndRead(const Bytes&, int) override { return Bytes{}; }

  int refreshes = 0;

 private:
  uint16_t pid_;
  std::string type_;
  std::string sn_;
};

// Hands out a fixed device list; Open and Close do nothing, so the registry code runs without
// hardware or simulator.
class ListedTransport : public qyx::service::HIDDeviceInterface {
 public:
  explicit ListedTransport(std::vector<std::shared_ptr<qyx::service::DeviceInterface>> devices) : devices_(std::move(devices)) {}
  void Close() override {}
  std::vector<std::shared_ptr<qyx::service::DeviceInterface>> GetDevices() override { return devices_; }
  qyx::Status Open(uint16_t, const std::string&) override { return {}; }

 private:
  std::vector<std::shared_ptr<qyx::service::DeviceInterface>> devices_;
};

// Expects one device per model, chosen by link: usb before bluetooth, bluetooth before vorn and
// wireless, and unrecognised text after wireless. Rank beats order: bluetooth A met first still
// loses to usb B, and order decides between two usb devices. Product ids 6787, 6789 and 6791 count
// as one model, and 7204 as another.
TEST_F(RegistryTest, ConnectedListKeepsOneDevicePerModelByLinkPriority) {
  struct Dev {
    uint16_t pid;
    const char* type;
    const char* sn;
  };
  struct Case {
    const char* name;
    std::vector<Dev> devices;  // registered in this order (keys sort the same way)
    std::vector<std::string> want;  // "pid/type/sn" of the listed devices, sorted
  };
  const Case cases[] = {
      {"usb before the receiver", {{6787, "usb", "A"}, {6789, "vorn", "B"}}, {"6787/usb/A"}},
      {"bluetooth before the receiver", {{6789, "vorn", "A"}, {6791, "bluetooth", "B"}}, {"6791/bluetooth/B"}},
      {"usb before bluetooth", {{6791, "bluetooth", "A"}, {6787, "usb", "B"}}, {"6787/usb/B"}},
      {"bluetooth before own wireless", {{6978, "wireless", "A"}, {6977, "bluetooth", "B"}}, {"6977/bluetooth/B"}},
      {"equal priority keeps the first met", {{6787, "usb", "A"}, {6787, "usb", "B"}}, {"6787/usb/A"}},
      {"unknown text ranks last", {{6802, "serial", "A"}, {6804, "wireless", "B"}}, {"6804/wireless/B"}},
      {"products without a model share one entry", {{6862, "vorn", "A"}, {6976, "usb", "B"}}, {"6976/usb/B"}},
      {"different models are all listed", {{6787, "usb", "A"}, {7204, "usb", "B"}}, {"6787/usb/A", "7204/usb/B"}},
      {"nothing connected", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qyx::service::Registry registry;
    {
      // The lock is released at the end of this block, before GetConnectedList is called without
      // one.
      auto lock = registry.Lock();
      for (const auto& d : c.devices) {
        auto device = std::make_shared<ListedDevice>(d.pid, d.type, d.sn);
        registry.Put(lock, qyx::service::DeviceKey(d.sn, d.pid),
                     std::make_shared<ListedTransport>(std::vector<std::shared_ptr<qyx::service::DeviceInterface>>{device}));
      }
    }
    std::vector<std::string> got;
    for (auto& device : registry.GetConnectedList())
      got.push_back(std::to_string(device->GetProductID()) + "/" + device->GetConnectionType() + "/" +
                    device->GetSerialNumber());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// A device whose reads answer from a script (an error text, an error of a kind, or bytes), then
// keep failing as a device that refuses the read.
class ScriptedReadDevice : public ListedDevice {
 public:
  using Step = std::variant<std::string, Bytes, qyx::Error>;
  explicit ScriptedReadDevice(std::vector<Step> steps) : ListedDevice(6787, "usb", "SCRIPTED"), steps_(std::move(steps)) {}
  qyx::Result<Bytes> Read(int length) override {
    ++reads;
    EXPECT_EQ(length, 64);
    // Past the end of the script reads fail with kDevice, so an empty script is a device whose
    // reads all fail.
    if (next_ >= steps_.size()) return qyx::Error{"refused", qyx::ErrorKind::kDevice};
    const Step& step = steps_[next_++];
    // A bare text becomes an error with no kind given, unlike the kTimeout and kClosed steps. When
    // neither error type matches, the step holds Bytes.
    if (const auto* error = std::get_if<std::string>(&step)) return qyx::Error{*error};
    if (const auto* error = std::get_if<qyx::Error>(&step)) return *error;
    return std::get<Bytes>(step);
  }
  qyx::Status Write(const Bytes&) override {
    ++writes;
    return {};
  }

  int reads = 0;
  int writes = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// Reading stops at the first result without an error, even an empty one, at a time-out, at a
// closed device, or after 30 attempts. Other errors are retried: two busy errors and then FF AA
// make three reads and two logged failures.
TEST_F(RegistryTest, MultipleCommandsReadUntilTheFirstTimeOutAndAtMostThirtyTimes) {
  struct Case {
    const char* name;
    std::vector<ScriptedReadDevice::Step> steps;
    std::optional<Bytes> want;
    int reads;
    int failures_logged;
  };
  const Case cases[] = {
      {"first read answers", {Bytes{0x01, 0x02}}, Bytes{0x01, 0x02}, 1, 0},
      {"failures then a reply", {std::string("busy"), std::string("busy"), Bytes{0xFF, 0xAA}}, Bytes{0xFF, 0xAA}, 3, 2},
      // A Bluetooth read path answers at once without bytes: no reply, and no further attempt.
      {"read without bytes", {Bytes{}}, std::nullopt, 1, 0},
      {"every read fails", {}, std::nullopt, 30, 30},
      // A silent device stays silent: the first read that waits out its time-out is the last.
      {"a read times out", {std::string("busy"), qyx::Error{"no reply", qyx::ErrorKind::kTimeout}}, std::nullopt, 2, 2},
      {"the device is closed", {qyx::Error{"device closed", qyx::ErrorKind::kClosed}}, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
    qyx::service::Registry registry;
    auto device = std::make_shared<ScriptedReadDevice>(c.steps);
    {
      auto lock = registry.Lock();
      registry.Put(lock, "SCRIPTED6787",
                   std::make_shared<ListedTransport>(std::vector<std::shared_ptr<qyx::service::DeviceInterface>>{device}));
    }
    EXPECT_EQ(registry.SendMultipleCommands("6787", "SCRIPTED", {Report({0x60, 0x01}), Report({0x60, 0x02})}), c.want);
    // Two reports mean two writes in all cases: failed reads do not send the batch again.
    EXPECT_EQ(device->writes, 2);
    EXPECT_EQ(device->reads, c.reads);
    // The prefix without a number counts all read attempts; the one ending in c.reads must match
    // once, which shows that the numbering reaches the total.
    EXPECT_EQ(log_->Count("Read multiple command response on SCRIPTED 6787, count "), c.reads);
    EXPECT_EQ(log_->Count("Read multiple command response on SCRIPTED 6787, count " + std::to_string(c.reads)), 1);
    EXPECT_EQ(log_->Count("Failed to read data on multiple command response: "), c.failures_logged);
  }
}

// A device whose serial refresh does not come back until the test lets it.
class StuckRefreshDevice : public ListedDevice {
 public:
  // The empty serial makes GetConnectedList call for a refresh, which is where it then hangs.
  StuckRefreshDevice() : ListedDevice(6802, "usb", "") {}
  void RefreshSerialNumber() override {
    // Set before the wait, so the test knows the listing has reached the refresh before it starts
    // the probe.
    entered = true;
    release_.wait();
    ListedDevice::RefreshSerialNumber();
  }
  void Release() { promise_.set_value(); }

  // Written on the listing thread and polled on the test thread, hence atomic.
  std::atomic<bool> entered{false};

 private:
  std::promise<void> promise_;
  // promise_ must stay declared above this, because its future is taken while the members are
  // initialised in order.
  std::shared_future<void> release_ = promise_.get_future().share();
};

TEST_F(RegistryTest, ASlowSerialRefreshHoldsUpNoLookupOrCommand) {
  PlugKeyboard();
  auto stuck = std::make_shared<StuckRefreshDevice>();
  {
    auto lock = registry_.Lock();
    // Its key sorts after the keyboard's, so a search for the keyboard never reaches it.
    registry_.Put(lock, "STUCK6802",
                  std::make_shared<ListedTransport>(std::vector<std::shared_ptr<qyx::service::DeviceInterface>>{stuck}));
  }
  auto listing = std::async(std::launch::async, [&] { return registry_.GetConnectedList(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return stuck->entered.load(); }));
  struct Probe {
    bool found = false;
    std::optional<Bytes> reply;
  };
  // Runs on its own thread, so a blocked lookup shows as a time-out instead of hanging the test.
  auto probe = std::async(std::launch::async, [&] {
    Probe p;
    p.found = registry_.FindDevice("6787", kKeyboardSerial) != nullptr;
    p.reply = registry_.SendCommand("6787", kKeyboardSerial, Report({0x51, 0x20}));
    return p;
  });
  // The refresh stays stuck until released: a probe held up by it is never answered before.
  const bool answered = probe.wait_for(qyx::testing::kDefaultWait) == std::future_status::ready;
  // Released before the outcome is asserted: a std::async future waits for its task on
  // destruction, so returning early with the refresh still stuck would hang the test.
  stuck->Release();
  EXPECT_EQ(listing.get().size(), 2u);
  ASSERT_TRUE(answered);
  const Probe p = probe.get();
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.reply, Report({0x51, 0x20}));
}

TEST_F(RegistryTest, ConnectedListAsksForAMissingSerialNumber) {
  auto device = std::make_shared<ListedDevice>(6787, "usb", "");
  {
    auto lock = registry_.Lock();
    registry_.Put(lock, "6787",
                  std::make_shared<ListedTransport>(std::vector<std::shared_ptr<qyx::service::DeviceInterface>>{device}));
  }
  const auto listed = registry_.GetConnectedList();
  ASSERT_EQ(listed.size(), 1u);
  // Read before GetSerialNumber below, which would itself refresh an empty serial and hide a
  // listing that had not asked.
  EXPECT_EQ(device->refreshes, 1);
  EXPECT_EQ(listed[0]->GetSerialNumber(), "REFRESHED");
}

}  // namespace
