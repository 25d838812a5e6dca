// The Bluetooth transport and the BlueZ central against a fake org.bluez on a private bus that
// stands in for the system bus (DBUS_SYSTEM_BUS_ADDRESS).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "devsim/bluez.h"
#include "tests/support/fake_clock.h"
#include "tests/support/report.h"
#include "log_capture.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx-service/service/bluetooth.h"
#include "qyx-service/service/registry.h"
#include "qyx/task.h"
#include "qyx/logger.h"
#include "tests/support/temp_home.h"

namespace qyx::service {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using qyx::testing::FakeClock;
using qyx::testing::Report;
using testsupport::WaitFor;

// Open matches product 6791 by this name: a peripheral called something else, or whose Name
// property is not a string, is passed over even though it offers the service.
constexpr char kKeyboardName[] = "VESK Strata K2 Keyboard";

// The length is capped at the size of the data, so a short or empty value comes back whole instead
// of reading past its end. Most callers use 20, the part of a 64-byte command that goes over the
// air.
Bytes Head(const Bytes& data, size_t n) { return Bytes(data.begin(), data.begin() + std::min(n, data.size())); }

// Gives each test its own private bus, a fake BlueZ on it, a central connected to it and a
// captured log. Tests make transports through Transport() or OpenKeyboard(), script the fake with
// rules, and then check replies, writes, log lines and recorded pauses. Signals from the fake
// arrive asynchronously, so a test that depends on one waits for its visible effect first.
class BluetoothTest : public ::testing::Test {
 protected:
  // The order matters: the bus must run before its address goes into the environment, and the
  // environment must be set before the central is made, since the central finds its bus through
  // that variable. A failed assertion here skips the test body but still runs TearDown, which
  // copes with the pointers left null.
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(*bus);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    auto fake = devsim::FakeBluez::Start(bus_->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    bluez_ = std::move(*fake);
    central_ = bluetooth::MakeBluezCentral();  // the system bus, which is the private one here
    // The log is part of what the tests check: they count exact lines in it. It is installed after
    // the central is made and before any transport opens.
    log_ = std::make_shared<CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }

  // Takes things down in the reverse order of their dependence: transports use the central, the
  // central talks to the fake, and the fake lives on the bus. Some tests have closed their
  // transport already, so Close() must bear a second call.
  void TearDown() override {
    for (auto& t : transports_) t->Close();
    transports_.clear();
    central_.reset();
    bluez_.reset();
    qyx::log::InitLogger();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    bus_.reset();
  }

  // Without `reply_notifies` the reply characteristic is only read, as on peripherals that
  // cannot notify it.
  std::string AddKeyboard(const std::string& serial, const std::string& name = kKeyboardName,
                          bool reply_notifies = true) {
    // Fields not set here keep the defaults of the setup struct, which give a connected peripheral
    // that offers the service.
    devsim::BluetoothPeripheralSetup setup;
    setup.product_id = 6791;
    setup.name = name;
    setup.serial = serial;
    setup.reply_notifies = reply_notifies;
    return bluez_->Add(setup);
  }

  // Makes a transport that is not open yet. It takes waits_ as it stands at this call, so a test
  // that wants other waits must change them first. Every transport is also kept in transports_, so
  // that TearDown closes it even when a failed assertion leaves the test early.
  std::shared_ptr<BluetoothHIDDevice> Transport(std::set<std::string> in_use = {}) {
    BluetoothHIDDevice::Options options;
    options.central = central_;
    // Stands in for the registry's question whether a peripheral already belongs to another
    // transport. The set is captured by value because the predicate outlives this call.
    options.identifier_in_use = [in_use](const std::string& id) { return in_use.count(id) > 0; };
    options.waits = waits_;
    auto transport = std::make_shared<BluetoothHIDDevice>(std::move(options), clock_);
    transports_.push_back(transport);
    return transport;
  }

  // Opens a keyboard's transport and answers its one device.
  std::shared_ptr<DeviceInterface> OpenKeyboard(const std::shared_ptr<BluetoothHIDDevice>& transport) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The null returned for an empty list is what callers catch with ASSERT_TRUE(device).
    auto status = transport->Open(6791, "");
    EXPECT_TRUE(status.ok()) << status.error();
    auto devices = transport->GetDevices();
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? nullptr : devices[0];
  }

  // Payloads only, in the order the fake received them. They include the queries that opening
  // sends, unless the test calls ClearWrites() first.
  std::vector<Bytes> Writes() {
    std::vector<Bytes> out;
    for (const auto& w : bluez_->Writes()) out.push_back(w.data);
    return out;
  }

  // Key-binding profiles that opening loads land here.
  qyx::testing::TempDir home_{"qyx-bt"};
  // Must stay below home_: members are initialised in the order they are declared, and this one
  // reads home_.path().
  qyx::testing::ScopedEnv data_home_{"XDG_DATA_HOME", home_.path()};
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<devsim::FakeBluez> bluez_;
  std::shared_ptr<bluetooth::Central> central_;
  std::shared_ptr<CapturedLog> log_;
  // Records the pauses the code under test asks for. A test can read them with Pauses(), or run
  // something in the middle of one with OnSleep().
  FakeClock clock_;
  // Short silences keep the time-out cases quick; the open's steps all answer at once here.
  BluetoothWaits waits_{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  // Holds a reference to each transport made by Transport() until TearDown has closed it, so a
  // transport outlives the test body's own pointers.
  std::vector<std::shared_ptr<BluetoothHIDDevice>> transports_;
};

TEST_F(BluetoothTest, OpensTheConnectedKeyboardAndQueriesIt) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetConnectionType(), "bluetooth");
  EXPECT_EQ(device->GetIdentifier(), bluez_->PathOf(id));
  EXPECT_EQ(device->GetSerialNumber(), "BT0000000001");
  EXPECT_EQ(device->GetName(), kKeyboardName);
  EXPECT_EQ(device->GetProductID(), 6791);
  EXPECT_EQ(device->GetDongleSerialNumber(), "");
  EXPECT_FALSE(device->GetDeviceIsWithBooster());
  // Booster, status, then the serial with index 2: 20 bytes of each 64-byte command.
  const auto writes = Writes();
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], Head(Report({0x7D, 0x20, 0x02}), 20));
  EXPECT_EQ(writes[1], Head(Report({0x12, 0x03}), 20));
  EXPECT_EQ(writes[2], Head(Report({0x12, 0x14, 0x02}), 20));
  // The second number goes with the count of one-second waits for the adapter: 0 here, where it is
  // on from the start, and 3 in the test that switches it off.
  EXPECT_EQ(log_->Count("Adapter state: 5, 0"), 1);
  EXPECT_EQ(log_->Count("Number of connected peripherals: 1"), 1);
  EXPECT_EQ(log_->Count("Number of characteristics: 3"), 1);
}

TEST_F(BluetoothTest, ExchangeWaitsForTheValueOfItsOwnId) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  // A rule matches the leading bytes of a write. The number near its end says how many writes it
  // applies to: 1 or 2 for that many, while -1 sets no limit.
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x21}, devsim::Rule::Action::kReply, {0x12, 0x12, 0x07}, {}, -1, ""}).ok());
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x22}, devsim::Rule::Action::kFfAa, {}, {}, -1, ""}).ok());
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x23}, devsim::Rule::Action::kReply, {0x51}, {}, -1, ""}).ok());
  struct Case {
    const char* name;
    Bytes command;
    Bytes reply;  // empty: no bytes
  };
  // The id is the first two bytes of the command, and a value answers the exchange only if it
  // starts with the same two. 12 12 07 therefore does not answer 51 21, and a lone 51 is too short
  // to hold an id. FF AA is the exception: it is returned as it came and ends the wait for any id.
  const Case cases[] = {
      {"echo", Report({0x51, 0x20, 0x09}), Head(Report({0x51, 0x20}), 20)},
      {"a value of another id is passed over", Report({0x51, 0x21}), {}},
      {"FF AA ends the wait", Report({0x51, 0x22}), Head(Report({0xFF, 0xAA}), 20)},
      {"a one-byte value is passed over", Report({0x51, 0x23}), {}},
  };
  for (const auto& c : cases) {
    auto reply = device->WriteAndRead(c.command, 64);
    // Silence is not an error: an exchange that times out succeeds with no bytes, which is why the
    // cases with an empty reply also pass this check.
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
  // The text is fixed at 1 second, though the fixture sets neither of its waits to that. The four
  // digits are the id that was waited for.
  EXPECT_EQ(log_->Count("Timeout: No data received within 1 second. 5121"), 1);
  EXPECT_EQ(log_->Count("Timeout: No data received within 1 second. 5123"), 1);
  EXPECT_EQ(log_->Count("WriteAndRead: 5122"), 1);
}

TEST_F(BluetoothTest, ReplyMatchingAfterAValueOfAnotherIdIsReturned) {
  // The value callback as the central delivers it: 12 12 first, then the 12 03 asked for.
  auto device = std::make_shared<BluetoothDevice>(central_, "bluetooth", kKeyboardName, 6791, 0x0B05, clock_, waits_);
  // The device is driven through its delegate callbacks alone, with no peripheral behind the
  // identifier "p". An empty error string means success, so after these two calls the device knows
  // its reply characteristic and that it notifies.
  device->DidDiscoverCharacteristics("p", {bluetooth::kReadCharUUID}, "");
  device->DidUpdateNotificationState("p", bluetooth::kReadCharUUID, "");
  std::thread feeder([&] {
    // The log line shows that ReadByID has begun, so both values arrive while it is waiting. If
    // the line never came, the assertion would leave only this lambda; ReadByID would then time
    // out and the join below would still return.
    ASSERT_TRUE(WaitFor([&] { return log_->Count("ReadByID: 1203") == 1; }));
    for (const Bytes& value : {Bytes{0x12, 0x12, 0x01}, Bytes{0x12, 0x03, 0x00, 0x00, 0x01}}) {
      device->DidUpdateValueForCharacteristic("p", bluetooth::kReadCharUUID, value, "");
    }
  });
  // The argument packs the two id bytes, so 0x1203 waits for a value starting 12 03.
  const Bytes got = device->ReadByID(0x1203);
  feeder.join();
  EXPECT_EQ(got, (Bytes{0x12, 0x03, 0x00, 0x00, 0x01}));
  // Both values were handed over, so the one with the other id is passed over on the reading side
  // and not in the callback.
  EXPECT_EQ(log_->Count("Data written to the channel"), 2);
}

TEST_F(BluetoothTest, NotificationsReachTheEventHandler) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  std::mutex mutex;
  std::vector<KeyEventData> events;
  // The handler runs on another thread than the test, hence the mutex around the vector.
  device->StartEventHandler([&](const KeyEventData& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(bluez_->Notify(id, {0x01, 0x81, 0x03, 0x00, 0x01}).ok());
  // The lock is taken anew for each look, so the handler can get in between two of them.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ProductID, 6791);
  EXPECT_EQ(events[0].SerialNumber, "BT0000000001");
  EXPECT_EQ(events[0].Data, (Bytes{0x01, 0x81, 0x03, 0x00, 0x01}));
  EXPECT_EQ(events[0].DongleSN, "");
  EXPECT_FALSE(events[0].IsVornDongle);
}

// Three commands with different pauses between write and read: 51 35 with a third byte of 1 takes
// eleven seconds, the same command with 0 takes none, and 50 01 takes one. The pause thus depends
// on the argument as well as on the id.
TEST_F(BluetoothTest, CalibrationStartWaitsElevenSecondsBeforeTheRead) {
  AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  struct Case {
    Bytes command;
    std::vector<std::chrono::milliseconds> pauses;
  };
  const Case cases[] = {
      {Report({0x51, 0x35, 0x01}), {11000ms}},
      {Report({0x51, 0x35, 0x00}), {}},
      {Report({0x50, 0x01}), {1000ms}},
  };
  for (const auto& c : cases) {
    clock_.ClearPauses();
    // Opening has already written its queries; clearing them makes the count at the pause refer to
    // this command alone.
    bluez_->ClearWrites();
    size_t writes_at_pause = 0;
    // Samples the number of writes at the moment the pause begins. A value of 1 means the command
    // had gone out before the wait, whereas 0 would mean the wait came first.
    clock_.OnSleep([&] { writes_at_pause = bluez_->Writes().size(); });
    auto reply = device->WriteAndRead(c.command, 64);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, Head(Report({c.command[0], c.command[1]}), 20));
    EXPECT_EQ(clock_.Pauses(), c.pauses);
    if (!c.pauses.empty()) {
      EXPECT_EQ(writes_at_pause, 1u) << "the pause comes after the write";
    }
    // The hook refers to a variable of this iteration, so it is taken out before that variable
    // goes out of scope.
    clock_.OnSleep(nullptr);
  }
}

TEST_F(BluetoothTest, AfterDisconnectAndCloseAnExchangeEndsAtOnce) {
  const std::string id = AddKeyboard("BT0000000001");
  auto transport = Transport();
  auto device = OpenKeyboard(transport);
  ASSERT_TRUE(device);
  ASSERT_TRUE(bluez_->Disconnect(id).ok());
  // The drop reaches the central as a signal on its own thread. Without this wait the write below
  // could run before the device knows that the link is gone.
  ASSERT_TRUE(WaitFor([&] { return log_->Count("DidDisconnectPeripheral: " + bluez_->PathOf(id)) == 1; }));
  // A write that cannot reach the peripheral fails instead of passing for sent.
  auto written = device->Write(Report({0x51, 0x20}));
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "peripheral not connected");

  transport->Close();
  const auto start = std::chrono::steady_clock::now();
  auto reply = device->WriteAndRead(Report({0x51, 0x20}), 64);
  // The limit lies below both waits of the fixture, 300 ms and 2000 ms, so an exchange that sat
  // out a silence would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // Closed, as a closed USB device says, so that the callers stop asking.
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.errorKind(), qyx::ErrorKind::kClosed);
  EXPECT_EQ(log_->Count("Read channel is closed"), 1);
  auto read = device->Read(64);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.errorKind(), qyx::ErrorKind::kClosed);
}

// A closed device's queries end at their first failure: no pause between tries, nothing written,
// the serial number falls back at once. A stop that closes a keyboard still opening is not held up.
TEST_F(BluetoothTest, QueriesOfAClosedDeviceEndAtTheirFirstFailure) {
  AddKeyboard("BT0000000001");
  auto transport = Transport();
  auto device = OpenKeyboard(transport);
  ASSERT_TRUE(device);
  transport->Close();
  // Cleared after the close, so that whatever opening paused for or wrote does not count against
  // the refresh below.
  clock_.ClearPauses();
  bluez_->ClearWrites();
  device->RefreshSerialNumber();
  // The fallback serial is made from the product id: an R, then zeros, then 6791.
  EXPECT_EQ(device->CurrentSerialNumber(), "R00000006791");
  EXPECT_TRUE(clock_.Pauses().empty()) << clock_.Pauses().size() << " pauses";
  EXPECT_TRUE(Writes().empty());
}

// A close during the wait that some commands take before their read ends the exchange there.
TEST_F(BluetoothTest, CloseEndsTheWaitBeforeTheRead) {
  AddKeyboard("BT0000000001");
  auto transport = Transport();
  auto device = OpenKeyboard(transport);
  ASSERT_TRUE(device);
  // Closes the transport from inside the eleven-second pause of 51 35 01, that is, after the write
  // and before the read.
  clock_.OnSleep([&] { transport->Close(); });
  auto reply = device->WriteAndRead(Report({0x51, 0x35, 0x01}), 64);
  clock_.OnSleep(nullptr);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.errorKind(), qyx::ErrorKind::kClosed);
  // ReadByID logs its id when it starts, so a count of zero shows that the exchange ended before
  // the read and not in the middle of it.
  EXPECT_EQ(log_->Count("ReadByID: 5135"), 0);
}

TEST_F(BluetoothTest, FailedWriteValueIsAnError) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  ASSERT_TRUE(
      bluez_->AddRule(id, {{0x51, 0x40}, devsim::Rule::Action::kWriteError, {}, {}, -1, "link lost"}).ok());
  auto written = device->Write(Report({0x51, 0x40}));
  ASSERT_FALSE(written.ok());
  // The peripheral's own message must survive in the error, but other text may surround it, so
  // this is a search and not a comparison.
  EXPECT_NE(written.error().find("link lost"), std::string::npos) << written.error();
  // A failed write ends the exchange with an error. It must not go on to wait for a reply and come
  // back as an empty success, which is how silence looks.
  EXPECT_FALSE(device->WriteAndRead(Report({0x51, 0x40}), 64).ok());
  // The second argument makes a report of 19 bytes. A write always sends 20, so a shorter command
  // is refused instead of being padded or read past its end.
  EXPECT_FALSE(device->Write(Report({0x51, 0x20}, 19)).ok()) << "fewer than 20 bytes";
}

TEST_F(BluetoothTest, MultipleReportsWaitForTheReadValue) {
  AddKeyboard("BT0000000001");
  auto transport = Transport();
  auto device = OpenKeyboard(transport);
  ASSERT_TRUE(device);
  Registry registry(clock_);
  {
    // Registry calls that take the lock object need the caller to hold it. The block gives it up
    // again before the commands below are sent.
    RegistryLock lock = registry.Lock();
    registry.Put(lock, DeviceKey("BT0000000001", 6791), transport);
  }
  auto reply = registry.SendMultipleCommands("6791", "BT0000000001", {Report({0x60, 0x01}), Report({0x60, 0x02})});
  ASSERT_TRUE(reply.has_value());
  // Of several commands only the last one's reply comes back: here that of 60 02, not of 60 01.
  EXPECT_EQ(*reply, Head(Report({0x60, 0x02}), 20));
  auto single = registry.SendCommand("6791", "BT0000000001", Report({0x51, 0x20}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, Head(Report({0x51, 0x20}), 20));
  {
    RegistryLock lock = registry.Lock();
    EXPECT_TRUE(registry.isIdentifierInUse(lock, device->GetIdentifier()));
    // An empty identifier never counts as taken, even with a device registered.
    EXPECT_FALSE(registry.isIdentifierInUse(lock, ""));
    // Empties the registry while the lock is held. The transport itself lives on in the fixture's
    // list and is closed in TearDown.
    registry.TakeAll(lock);
  }
}

TEST_F(BluetoothTest, AdapterOffWaitsThreeSecondsAndGoesOn) {
  AddKeyboard("BT0000000001");
  bluez_->SetPowered(false);
  clock_.ClearPauses();
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  // The adapter is looked at again after each second, three times at most. It stays off
  // throughout, and the open then goes on and still finds the peripheral, so an adapter that is
  // off delays the open but does not fail it.
  EXPECT_EQ(clock_.Pauses(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(log_->Count("Adapter state: 4, 3"), 1);
}

// Here nothing offers the service, and Open itself fails. That differs from the case where
// peripherals are found but all are in use, in which Open succeeds with an empty device list.
TEST_F(BluetoothTest, NoPeripheralOfferingTheServiceIsDeviceNotFound) {
  devsim::BluetoothPeripheralSetup setup{6791, kKeyboardName, "BT0000000001", 1, false, false};
  bluez_->Add(setup);
  auto status = Transport()->Open(6791, "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "device not found");
  EXPECT_EQ(log_->Count("No connected peripherals found"), 1);
}

TEST_F(BluetoothTest, PeripheralWhoseIdentifierIsRegisteredIsPassedOver) {
  const std::string first = AddKeyboard("BT0000000001");
  const std::string second = AddKeyboard("BT0000000002");
  AddKeyboard("MS0000000003", "Another Name");
  // Paths are the identifiers, so marking the first keyboard's path as used makes the open move on
  // to the second, which has the same name and product.
  auto device = OpenKeyboard(Transport({bluez_->PathOf(first)}));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetIdentifier(), bluez_->PathOf(second));
  EXPECT_EQ(device->GetSerialNumber(), "BT0000000002");

  // All taken: the open succeeds without a device.
  auto none = Transport({bluez_->PathOf(first), bluez_->PathOf(second)});
  ASSERT_TRUE(none->Open(6791, "").ok());
  EXPECT_TRUE(none->GetDevices().empty());
}

TEST_F(BluetoothTest, HostilePeripheralPropertiesAreNotTaken) {
  const std::string wrong_name = AddKeyboard("BT0000000001");
  // Each of the three properties gets a value of the wrong D-Bus type: an integer for the name, a
  // single string where a list of UUIDs belongs, and an integer for a characteristic's UUID.
  // Reading any of them must neither throw out of the open nor spoil the peripherals after it.
  ASSERT_TRUE(bluez_->SetRawProperty(wrong_name, "device", "Name", devsim::BusValue(int32_t{7})).ok());
  const std::string wrong_uuids = AddKeyboard("BT0000000002");
  ASSERT_TRUE(bluez_->SetRawProperty(wrong_uuids, "device", "UUIDs", devsim::BusValue(std::string("fff0"))).ok());
  const std::string wrong_char = AddKeyboard("BT0000000003");
  ASSERT_TRUE(bluez_->SetRawProperty(wrong_char, "fff1", "UUID", devsim::BusValue(uint32_t{0xfff1})).ok());
  const std::string good = AddKeyboard("BT0000000004");
  // The first is not the keyboard by name, the second offers nothing; the third is taken but has
  // no usable write characteristic, so every query falls back.
  auto third = OpenKeyboard(Transport());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->GetIdentifier(), bluez_->PathOf(wrong_char));
  EXPECT_EQ(third->GetSerialNumber(), "R00000006791");
  // Four were added and three are counted: the one whose UUIDs cannot be read does not count as
  // offering the service. The one with the unreadable name is counted here and drops out only at
  // the name match.
  EXPECT_EQ(log_->Count("Number of connected peripherals: 3"), 1);
  // Marking the third as used lets the open reach the intact fourth, which shows that the bad
  // neighbours do not get in its way.
  auto fourth = OpenKeyboard(Transport({bluez_->PathOf(wrong_char)}));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->GetSerialNumber(), "BT0000000004");
  (void)good;
}

TEST_F(BluetoothTest, HostileValuesAreDropped) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  std::mutex mutex;
  std::vector<Bytes> events;
  device->StartEventHandler([&](const KeyEventData& e) {
    std::lock_guard lock(mutex);
    events.push_back(e.Data);
  });
  // Too long, of the wrong type, and from someone who is not org.bluez.
  ASSERT_TRUE(bluez_->Notify(id, Bytes(4096, 0x55)).ok());
  ASSERT_TRUE(bluez_->EmitRawChange(id, "fff4", "org.bluez.GattCharacteristic1", "Value",
                                    devsim::BusValue(std::string("not bytes")))
                  .ok());
  {
    // A second connection to the same private bus, with a bus name that is not the fake's.
    auto spoofer = sdbus::createSessionBusConnectionWithAddress(bus_->address());
    // Path, interface and property imitate those of a real notification, so the sender is what
    // sets this signal apart.
    auto object = sdbus::createObject(*spoofer, bluez_->PathOf(id) + "/service0010/char0015");
    auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << std::string("org.bluez.GattCharacteristic1")
           << std::map<std::string, sdbus::Variant>{{"Value", sdbus::Variant(Bytes{0x66})}} << std::vector<std::string>{};
    object->emitSignal(signal);
  }
  // The valid report goes last and is the one waited for. The exact comparison at the end then
  // shows that nothing sent before it got through.
  ASSERT_TRUE(bluez_->Notify(id, {0x01, 0x02}).ok());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<Bytes>{{0x01, 0x02}}));
}

TEST_F(BluetoothTest, ReadReplyOfTheWrongTypeGivesNoBytes) {
  // Without notifications the device fetches its reply by reading the characteristic, which is the
  // path this test needs.
  const std::string id = AddKeyboard("BT0000000001", kKeyboardName, false);
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  // Keeps the fake from answering the write, so the string set on the next line is still there
  // when the device reads.
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x20}, devsim::Rule::Action::kSilence, {}, {}, -1, ""}).ok());
  ASSERT_TRUE(bluez_->SetRawProperty(id, "fff2", "Value", devsim::BusValue(std::string("x"))).ok());
  auto reply = device->WriteAndRead(Report({0x51, 0x20}), 64);
  ASSERT_TRUE(reply.ok());
  // A malformed answer is logged and then treated like silence: success with no bytes.
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(log_->Count("Error: malformed ReadValue reply"), 1);
}

// The read characteristic keeps the last reply; a peripheral that does not answer leaves it there.
TEST_F(BluetoothTest, AQueryWithoutAnswerDoesNotTakeTheReplyLeftFromTheLastOne) {
  waits_.reply = 1000ms;  // the usual silence: the answered exchanges must not miss theirs
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  struct Case {
    const char* name;
    Bytes answered;  // its reply stays on the read characteristic
    Bytes silent;    // the peripheral does not answer this one, once
  };
  // In every case both commands share their two id bytes, so the left-over reply would pass a
  // check by id. For 12 14 02 followed by 12 14 01, the old reply also starts with 12 14 and would
  // give the serial number of the wrong index.
  const Case cases[] = {
      {"keyboard serial, index 1 after 2", Report({0x12, 0x14, 0x02}), Report({0x12, 0x14, 0x01})},
      {"keyboard serial, index 2 after 1", Report({0x12, 0x14, 0x01}), Report({0x12, 0x14, 0x02})},
      {"mouse serial, index 1 after 2", Report({0x12, 0x12, 0x02}), Report({0x12, 0x12, 0x01})},
      {"layout after a serial query", Report({0x12, 0x12, 0x02}), Report({0x12, 0x12, 0x00})},
      {"serial query with the same index", Report({0x12, 0x14, 0x01}), Report({0x12, 0x14, 0x01})},
      {"status query repeated", Report({0x12, 0x03}), Report({0x12, 0x03})},
      {"echoed command, other bytes after the id", Report({0x51, 0x20, 0x07}), Report({0x51, 0x20, 0x00})},
      {"echoed command repeated", Report({0x51, 0x20}), Report({0x51, 0x20})},
  };
  for (const auto& c : cases) {
    auto answered = device->WriteAndRead(c.answered, 64);
    ASSERT_TRUE(answered.ok()) << c.name;
    ASSERT_GE(answered->size(), 3u) << c.name;
    EXPECT_EQ(Head(*answered, 2), Head(c.answered, 2)) << c.name;
    // The rule is added after the answered exchange and holds for one write, so it silences only
    // the next command and the repeat below is answered again. It matches three bytes to include
    // the index; where a command gives only two, the third is the padding zero.
    ASSERT_TRUE(bluez_->AddRule(id, {Head(c.silent, 3), devsim::Rule::Action::kSilence, {}, {}, 1, ""}).ok());
    auto silent = device->WriteAndRead(c.silent, 64);
    ASSERT_TRUE(silent.ok()) << c.name;
    EXPECT_TRUE(silent->empty()) << c.name << ": took the left-over reply";
    // Answered again, the same query gets its own reply.
    auto again = device->WriteAndRead(c.silent, 64);
    ASSERT_TRUE(again.ok()) << c.name;
    ASSERT_GE(again->size(), 3u) << c.name;
    EXPECT_EQ(Head(*again, 2), Head(c.silent, 2)) << c.name;
  }
  // An unchanged reply to the same query twice is still a reply.
  for (int i = 0; i < 2; ++i) {
    // Both replies are byte for byte the same. Telling old from new by comparing with the previous
    // reply would wrongly drop the second one.
    auto status = device->WriteAndRead(Report({0x12, 0x03}), 64);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, Head(Report({0x12, 0x03, 0x00, 0x00, 0x01}), 20));
  }
}

// A reply that comes after its exchange gave up, before the next write, is no answer to that write.
TEST_F(BluetoothTest, LateReplyIsNotTakenByTheNextExchange) {
  const std::string id = AddKeyboard("BT0000000001");
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  // Applies to two writes, one for each exchange below. Any reply the device could take is
  // therefore the late one sent in between.
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x20}, devsim::Rule::Action::kSilence, {}, {}, 2, ""}).ok());
  auto first = device->WriteAndRead(Report({0x51, 0x20, 0x01}), 64);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  // The first exchange's answer, late; then the same command gets no answer.
  ASSERT_TRUE(bluez_->EmitRawChange(id, "fff2", "org.bluez.GattCharacteristic1", "Value",
                                    devsim::BusValue(Head(Report({0x51, 0x20, 0x01}), 20)))
                  .ok());
  // The late value starts with the id this exchange waits for, so its bytes do not give it away;
  // what rules it out is that it came before this write.
  auto second = device->WriteAndRead(Report({0x51, 0x20, 0x02}), 64);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty()) << "took the late reply of the exchange before";
  EXPECT_EQ(log_->Count("Timeout: No data received within 1 second. 5120"), 2);
}

// A peripheral whose reply characteristic cannot notify is read after each write instead.
TEST_F(BluetoothTest, RepliesAreReadWhereTheReplyCharacteristicDoesNotNotify) {
  const std::string id = AddKeyboard("BT0000000001", kKeyboardName, false);
  auto device = OpenKeyboard(Transport());
  ASSERT_TRUE(device);
  // The refusal to notify is logged once and does not fail the open.
  EXPECT_EQ(log_->Count("Reply notifications: org.bluez.Error.NotSupported: Operation is not supported"), 1);
  EXPECT_EQ(device->GetSerialNumber(), "BT0000000001");
  auto reply = device->WriteAndRead(Report({0x51, 0x20}), 64);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, Head(Report({0x51, 0x20}), 20));
  // A read value nobody asked for (the central delivers it like a read's answer) counts for no exchange.
  auto bt = std::dynamic_pointer_cast<BluetoothDevice>(device);
  ASSERT_TRUE(bt);
  bt->DidUpdateValueForCharacteristic(bt->GetIdentifier(), bluetooth::kReadCharUUID, Head(Report({0x51, 0x21}), 20),
                                      "");
  // The fake answers 51 21 with the single byte 77, which matches no id. The only matching value
  // around is then the one delivered above without a read, and taking it would give a non-empty
  // reply.
  ASSERT_TRUE(bluez_->AddRule(id, {{0x51, 0x21}, devsim::Rule::Action::kReply, {0x77}, {}, 1, ""}).ok());
  reply = device->WriteAndRead(Report({0x51, 0x21}), 64);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->empty()) << "took a value nobody asked for";
}

// Holds whoever waits on it until released; released on every way out of the test, so a failed
// assertion never leaves a thread blocked on it.
class Gate {
 public:
  ~Gate() { Release(); }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The gate stays open once released, so a Wait() that comes after Release() returns at once.
    changed_.wait(lock, [&] { return released_; });
  }
  void Release() {
    {
      // The flag is set under the mutex so that a waiter cannot check it, find it false and then
      // miss the notification before it sleeps.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Spells out the counters for failure messages. The checks compare the whole struct, so a counter
// missing here could fail a test without showing up in its message.
std::string Describe(const bluetooth::CentralBookkeeping& b) {
  return "devices " + std::to_string(b.devices) + ", proxies " + std::to_string(b.proxies) + ", delegates " +
         std::to_string(b.peripheral_delegates) + ", services " + std::to_string(b.services) +
         ", characteristics " + std::to_string(b.characteristics) + ", owners " +
         std::to_string(b.characteristic_owners) + ", notifying " + std::to_string(b.notifying) + ", awaiting " +
         std::to_string(b.awaiting_services);
}

// Plugs in, uses, closes and removes a keyboard three times, with a new serial each time: an entry
// left behind in one cycle would show as a non-zero counter at its end.
TEST_F(BluetoothTest, PlugCyclesLeaveNothingBehindInTheCentral) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    const std::string id = AddKeyboard("BT000000000" + std::to_string(cycle));
    auto transport = Transport();
    auto device = OpenKeyboard(transport);
    ASSERT_TRUE(device);
    auto reply = device->WriteAndRead(Report({0x51, 0x20}), 64);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->empty());
    const auto kept = central_->Bookkeeping();
    // Checked while the device is open, so that the zeros expected later mean something was
    // released and not that nothing was ever counted.
    EXPECT_EQ(kept.characteristics, 3u) << Describe(kept);
    EXPECT_EQ(kept.peripheral_delegates, 1u) << Describe(kept);
    transport->Close();
    ASSERT_TRUE(bluez_->Remove(id).ok());
    // The removal arrives as a signal, so the counters are polled. The transport and device
    // pointers are still held at this point: closing must free the entries without waiting for the
    // objects to be destroyed.
    ASSERT_TRUE(WaitFor([&] { return central_->Bookkeeping() == bluetooth::CentralBookkeeping{}; }, 5s))
        << "cycle " << cycle << ": " << Describe(central_->Bookkeeping());
  }
}

TEST_F(BluetoothTest, LinkObserverHearsEveryPeripheralDropAndReturn) {
  const std::string first = AddKeyboard("BT0000000001");
  const std::string second = AddKeyboard("BT0000000002");
  const std::string first_path = bluez_->PathOf(first);
  const std::string second_path = bluez_->PathOf(second);
  // Both peripherals must be known as connected before the observer is set; the drops below are
  // reported relative to that state.
  ASSERT_EQ(central_->RetrieveConnectedPeripherals(bluetooth::kServiceUUID).size(), 2u);
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> heard;
  central_->SetLinkObserver([&](const std::string& identifier, bool connected) {
    std::lock_guard lock(mutex);
    heard.emplace_back(identifier, connected);
  });
  ASSERT_TRUE(bluez_->Disconnect(first).ok());
  ASSERT_TRUE(bluez_->Connect(first).ok());
  ASSERT_TRUE(bluez_->Disconnect(second).ok());
  ASSERT_TRUE(bluez_->Remove(second).ok());  // already down: no second drop
  ASSERT_TRUE(bluez_->Remove(first).ok());   // gone while connected: a drop
  // Five steps give four entries, since removing the second peripheral after its disconnect
  // changes nothing. Removing the first while it is connected does count as a drop.
  const std::vector<std::pair<std::string, bool>> expected{
      {first_path, false}, {first_path, true}, {second_path, false}, {first_path, false}};
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    // Waits for at least the expected number, so that a surplus entry ends the wait too and is
    // then caught by the comparison.
    return heard.size() >= expected.size();
  }));
  // The observer refers to the mutex and the vector of this test, so it is removed before they go.
  // This happens before the lock is taken, because a callback still running needs that mutex to
  // finish.
  central_->SetLinkObserver({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, expected);
}

// A framework that never answers blocks the event handler; a flood of reports queues behind it.
// Replies travel on the same callback thread as the reports, and must not wait for either.
TEST_F(BluetoothTest, FloodAndABlockedHandlerDoNotHoldUpReplies) {
  waits_.reply = 1000ms;  // the usual silence; a reply held up by the reports never comes at all
  const std::string id = AddKeyboard("BT0000000001");
  auto transport = Transport();
  auto device = OpenKeyboard(transport);
  ASSERT_TRUE(device);
  std::mutex mutex;
  std::vector<Bytes> seen;
  auto framework = std::make_shared<Gate>();
  // Declared after what the handler uses: released (and the transport closed) before they go.
  struct Closer {
    std::shared_ptr<Gate> gate;
    std::shared_ptr<BluetoothHIDDevice> transport;
    // The gate comes first, since the handler is blocked on it. Joining the handed-over tasks last
    // makes sure that no handler still uses the mutex or the vector when they are destroyed.
    ~Closer() {
      gate->Release();
      transport->Close();
      utils::JoinHandedOverTasks();
    }
  } closer{framework, transport};
  // The gate is captured as a shared pointer, so it lives as long as the handler does. The mutex
  // is let go before the wait, or the test could not look at the vector while the handler is
  // blocked.
  device->StartEventHandler([&mutex, &seen, framework](const KeyEventData& e) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(e.Data);
    }
    framework->Wait();
  });
  constexpr int kReports = 1000;
  for (int i = 0; i < kReports; ++i) {
    // The report number is stored high byte first, so number 300 becomes 01 01 2C. Comparing
    // reports byte by byte then gives their sending order, which the is_sorted check relies on.
    ASSERT_TRUE(bluez_->Notify(id, {0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}).ok());
  }
  for (uint8_t i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = device->WriteAndRead(Report({0x51, static_cast<uint8_t>(0x20 + i)}), 64);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, Head(Report({0x51, static_cast<uint8_t>(0x20 + i)}), 20)) << "exchange " << int{i};
    // The limit equals the reply wait set at the top: an exchange that had to sit it out would
    // fail.
    EXPECT_LT(took, 1000ms) << "exchange " << int{i};
  }
  framework->Release();
  // A last report once the queue has room again: everything before it has been handled by then.
  const Bytes last{0x01, 0xFF, 0xFF};
  // The last report is sent again on each try, because one that meets a full queue is dropped. It
  // can therefore arrive more than once, and the loop below filters it out by value. The flood
  // ends at number 999, that is 03 E7, so FF FF cannot be one of its reports.
  ASSERT_TRUE(WaitFor([&] {
    if (!bluez_->Notify(id, last).ok()) return false;
    std::lock_guard lock(mutex);
    return !seen.empty() && seen.back() == last;
  }));
  std::lock_guard lock(mutex);
  // In order, and no more than the blocked one plus a full queue of the flood.
  std::vector<Bytes> flood;
  for (const auto& data : seen)
    if (data != last) flood.push_back(data);
  ASSERT_FALSE(flood.empty());
  // The handler holds one report while the queue holds at most kCapacity more; what comes on top
  // of that is dropped and not waited for.
  EXPECT_LE(flood.size(), 1 + InputQueue::kCapacity);
  EXPECT_TRUE(std::is_sorted(flood.begin(), flood.end()));
  // The very first report is the one that blocked the handler, so it must be there whatever was
  // dropped after it.
  EXPECT_EQ(flood.front(), (Bytes{0x01, 0x00, 0x00}));
}

TEST(BluetoothInputQueue, DropsWhenFullAndStopsWithoutWaitingForTheRunningItem) {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::vector<std::string> ran;
  Gate gate;
  struct Joiner {
    // Declared after everything the queued items refer to, so it is destroyed before them. On an
    // early exit it lets the blocked item run to its end and waits for it while the mutex and the
    // vector still exist.
    Gate& gate;
    ~Joiner() {
      gate.Release();
      utils::JoinHandedOverTasks();
    }
  } joiner{gate};
  {
    // Room for two waiting items; the one that is running takes up no place.
    InputQueue queue(2);
    ASSERT_TRUE(queue.Push([&] {
      {
        std::lock_guard lock(mutex);
        started = true;
      }
      changed.notify_all();
      // Waits before it takes the mutex; holding the mutex here would block everyone else who
      // needs it.
      gate.Wait();
      std::lock_guard lock(mutex);
      ran.push_back("blocked");
    }));
    {
      std::unique_lock lock(mutex);
      // The first item must have left the queue and be running before more are pushed. If it were
      // still waiting, it would take one of the two places and "b" would be refused.
      ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started; }));
    }
    auto note = [&](const char* name) {
      return [&ran, &mutex, name] {
        std::lock_guard lock(mutex);
        ran.push_back(name);
      };
    };
    EXPECT_TRUE(queue.Push(note("a")));
    EXPECT_TRUE(queue.Push(note("b")));
    EXPECT_FALSE(queue.Push(note("c"))) << "full";
    // Only "c" has been refused so far: "a" and "b" fill the queue, and a refused push is counted
    // and not queued.
    EXPECT_EQ(queue.Dropped(), 1u);
    const auto start = std::chrono::steady_clock::now();
    queue.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the running item is not waited for";
    EXPECT_FALSE(queue.Push(note("d"))) << "stopped";
  }
  // The queue is already destroyed here while its first item is still blocked, so a running item
  // must not depend on the queue any more.
  gate.Release();
  // After the join nothing can add to the vector, so the comparison sees its final state.
  utils::JoinHandedOverTasks();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, std::vector<std::string>{"blocked"}) << "what waited at the stop is dropped";
}

// Linux lists one entry per thread of the process in this directory.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A device that is the last owner of its central can let go of it inside one of the central's
// callbacks (a transport closed while a reply is on its way): the callback thread then ends
// without touching the central it ran for.
TEST_F(BluetoothTest, CentralLetGoInsideItsOwnCallbackEndsItsThreadCleanly) {
  const std::string id = AddKeyboard("BT0000000001");
  const std::string path = bluez_->PathOf(id);
  struct LastOwner : bluetooth::PeripheralDelegate {
    // A strong reference. Once the test has moved its own pointer in here, nothing else in the
    // test keeps this central alive.
    std::shared_ptr<bluetooth::Central> central;
    Gate asked;  // the test's call into the central has returned
    std::atomic<bool> let_go{false};
    void DidDiscoverServices(const std::string&, const std::string&) override {}
    void DidDiscoverCharacteristics(const std::string&, const std::vector<std::string>&,
                                    const std::string&) override {}
    void DidUpdateValueForCharacteristic(const std::string&, const std::string&, const Bytes&,
                                         const std::string&) override {
      // Holds the callback until ReadValue has returned in the test. Otherwise the reset below
      // could destroy the central while the test is still inside one of its methods.
      asked.Wait();
      // Drops the last reference on the central's own callback thread, so its destructor runs
      // there and cannot wait for that same thread to end.
      central.reset();
      let_go = true;
    }
    void DidWriteValueForCharacteristic(const std::string&, const std::string&) override {}
    void DidUpdateNotificationState(const std::string&, const std::string&, const std::string&) override {}
  };
  auto owner = std::make_shared<LastOwner>();
  // Counted when the fixture's bus, fake and central are already up, so the change seen below is
  // due to the second central alone.
  const size_t threads_before = ThreadCount();
  {
    auto central = bluetooth::MakeBluezCentral();
    ASSERT_EQ(central->RetrieveConnectedPeripherals(bluetooth::kServiceUUID).size(), 1u);
    central->SetPeripheralDelegate(path, owner);
    central->DiscoverServices(path, {bluetooth::kServiceUUID});
    const auto services = central->Services(path);
    ASSERT_EQ(services.size(), 1u);
    central->DiscoverCharacteristics(path, services[0], {bluetooth::kReadCharUUID});
    ASSERT_EQ(ThreadCount(), threads_before + 1) << "the central's callback thread";
    // The move leaves the local pointer empty, so the end of this block does not destroy the
    // central and the delegate is its sole owner.
    owner->central = std::move(central);
  }
  // The answer to this read arrives on the callback thread and sets off the delegate's value
  // callback.
  owner->central->ReadValue(path, bluetooth::kReadCharUUID);
  owner->asked.Release();
  ASSERT_TRUE(WaitFor([&] { return owner->let_go.load(); }));
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads_before; }, 5s)) << "the callback thread ended";
}

// The two channels treat a result nobody waits for differently. InitChannel takes one only between
// Arm() and the end of the wait, and refuses it otherwise; ReadChannel keeps values for a later
// reader until it is closed. Neither blocks the side that offers.
TEST(BluetoothHandOver, LateOrUnwantedResultsNeverBlock) {
  InitChannel init;
  EXPECT_FALSE(init.Offer("")) << "nobody waits";
  init.Arm();
  EXPECT_FALSE(init.Wait(10ms).has_value()) << "nothing came";
  EXPECT_FALSE(init.Offer("late")) << "the open stopped waiting";
  // Arming again starts afresh: the refused "late" is not delivered, and the next wait gets
  // "boom".
  init.Arm();
  EXPECT_TRUE(init.Offer("boom"));
  EXPECT_EQ(init.Wait(10ms), std::optional<std::string>("boom"));

  ReadChannel read;
  EXPECT_TRUE(read.Offer(1, {0x12, 0x03})) << "kept although nobody waits";
  read.Close();
  // The value offered before the close has stamp 1 and would satisfy a mark of 0, so its absence
  // comes from the close.
  EXPECT_FALSE(read.Next(0, 10ms).has_value()) << "closing drops what was handed over";
  EXPECT_FALSE(read.Offer(2, {0x12, 0x03}));
}

// Next() returns the first value, in order of arrival, whose stamp is greater than the mark. With
// a mark of 5, stamp 3 is passed over and stamp 7 is taken; with a mark of 6, the value stamped 6
// is passed over and the one stamped 8 is taken.
TEST(BluetoothReadChannel, TakesOnlyValuesStampedAfterTheMark) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Bytes>> offered;
    uint64_t after;
    std::optional<Bytes> taken;
  };
  const Case cases[] = {
      {"nothing came", {}, 0, std::nullopt},
      {"only a value from before the write", {{3, {0x12, 0x03, 0x01}}}, 5, std::nullopt},
      {"a late read asked for before the write", {{7, {0x12, 0x03, 0x02}}, {4, {0x12, 0x03, 0x01}}}, 5,
       Bytes{0x12, 0x03, 0x02}},
      {"the first after the mark, in arrival order", {{6, {0x51}}, {8, {0x52}}}, 5, Bytes{0x51}},
      {"the one after the last taken", {{6, {0x51}}, {8, {0x52}}}, 6, Bytes{0x52}},
  };
  for (const auto& c : cases) {
    ReadChannel read;
    for (const auto& [stamp, value] : c.offered) ASSERT_TRUE(read.Offer(stamp, value)) << c.name;
    auto got = read.Next(c.after, 20ms);
    EXPECT_EQ(got.has_value(), c.taken.has_value()) << c.name;
    if (got && c.taken) {
      EXPECT_EQ(got->value, *c.taken) << c.name;
    }
  }
  // Only the last few are kept, the oldest going first.
  ReadChannel read;
  // Offering to a full channel still succeeds: the oldest value makes way for the new one.
  for (uint64_t stamp = 1; stamp <= 40; ++stamp) ASSERT_TRUE(read.Offer(stamp, {static_cast<uint8_t>(stamp)}));
  auto oldest = read.Next(0, 10ms);
  ASSERT_TRUE(oldest.has_value());
  // Of 40 values the oldest still there is number 25, so the channel keeps 16, numbers 25 to 40.
  EXPECT_EQ(oldest->stamp, 25u);
}

}  // namespace
}  // namespace qyx::service
