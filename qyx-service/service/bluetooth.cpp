/*
 * Carries command and reply exchanges with a Bluetooth device over a central whose answers arrive
 * as callbacks. BluetoothHIDDevice picks a connected peripheral and opens a BluetoothDevice on it,
 * which connects, discovers and subscribes in turn, waiting on InitChannel after each request. In
 * an exchange the callback puts the reply into ReadChannel with a stamp from sequence_, so the
 * waiting thread takes only values newer than its write. Event values pass through InputQueue to a
 * thread of their own. Closing a device closes both channels, which wakes the threads waiting on
 * them.
 */
#include "qyx-service/service/bluetooth.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>

#include "qyx-service/service/registry.h"
#include "qyx-service/utils/hexdump.h"
#include "qyx/catalogue.h"
#include "qyx/guarded.h"
#include "qyx/logger.h"

namespace qyx::service {
namespace {

using bluetooth::kPeripheralConnected;
using bluetooth::kPeripheralDisconnected;

constexpr char kDeviceNotFound[] = "device not found";
constexpr char kReadChannelClosed[] = "read channel closed";
constexpr char kClosedWhileOpening[] = "closed while opening";
// Only the first 20 bytes of a command travel over the air.
constexpr size_t kAirBytes = 20;
// With three pauses of one second, Open asks for the adapter state up to four times and then goes
// on whatever the state is.
constexpr int kAdapterWaits = 3;
constexpr std::chrono::seconds kAdapterPause{1};
// A peripheral that keeps sending values of other ids does not hold an exchange for ever.
constexpr int kMaxPassedOver = 64;
// Reads asked for and not answered yet that are remembered; each read is answered once.
constexpr size_t kMaxPendingReads = 16;

// Extra time some commands need on the device between the write and the read of the reply.
struct ExtraWait {
  std::initializer_list<uint8_t> prefix;
  std::chrono::milliseconds pause;
};
// Matched on the first bytes of a command: one starting 0x50 waits 1 s, one starting 0x51 0x35
// 0x01 waits 11 s, while 0x51 0x35 0x02 matches neither and is read at once.
constexpr ExtraWait kExtraWaits[] = {
    {{0x50}, std::chrono::milliseconds(1000)},
    {{0x51, 0x35, 0x01}, std::chrono::milliseconds(11000)},
};

bool StartsWith(const Bytes& data, std::initializer_list<uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::string Dump(const Bytes& data) { return utils::HexDumpText(data); }

// High byte first: 0x12 0x14 gives 0x1214. There is no size check here, so the caller must have
// made sure of two bytes.
uint16_t IdOf(const Bytes& data) { return static_cast<uint16_t>(data[0] << 8 | data[1]); }

// Queries whose replies repeat the command's byte 2 (the index asked for) as well as its id. The
// read characteristic keeps the last reply it was given, so a peripheral that does not answer
// leaves the previous query's reply there: for these queries a reply for another index is that
// left-over value, never this exchange's answer.
constexpr uint16_t kIndexedQueries[] = {0x1212, 0x1214};

// For a command 12 14 03 the result is 3, and readReply then refuses a 0x1214 reply whose byte 2
// is not 3. For other ids, or a command under three bytes, nullopt turns that check off.
std::optional<uint8_t> EchoedIndex(const Bytes& command) {
  if (command.size() < 3) return std::nullopt;
  for (uint16_t id : kIndexedQueries) {
    if (IdOf(command) == id) return command[2];
  }
  return std::nullopt;
}

}  // namespace

// Must be called before the step's request goes out, because Offer refuses an answer while the
// channel is not armed. A result left by an earlier step is cleared, so Wait cannot return it for
// the new one.
void InitChannel::Arm() {
  std::lock_guard lock(mutex_);
  armed_ = true;
  result_.reset();
}

// Takes the first answer of an armed step and refuses further ones, so a second callback cannot
// overwrite it. An empty string means success, other text is the error.
bool InitChannel::Offer(const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!armed_ || closed_ || result_) return false;
    result_ = error;
  }
  changed_.notify_all();
  return true;
}

// Returns nullopt both when the limit passes and when the channel is closed. Disarming makes an
// answer that comes too late be refused until the next Arm.
std::optional<std::string> InitChannel::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || result_.has_value(); });
  armed_ = false;
  if (closed_) return std::nullopt;
  return std::exchange(result_, std::nullopt);
}

void InitChannel::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    result_.reset();
  }
  changed_.notify_all();
}

// Drops the oldest value once kMaxKept are held. Reading does not remove a value, so it is the
// stamp that keeps an exchange from taking an old one.
bool ReadChannel::Offer(uint64_t stamp, const Bytes& value) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (values_.size() >= kMaxKept) values_.pop_front();
    values_.push_back({stamp, value});
  }
  changed_.notify_all();
  return true;
}

// Returns a copy of the first kept value stamped above `after`, waiting up to `silence` for it.
// With stamps 4, 7 and 9 kept and after = 7, the result is 9. A caller moves on by passing the
// stamp it got as the next `after`.
std::optional<ReadChannel::Stamped> ReadChannel::Next(uint64_t after, std::chrono::milliseconds silence) {
  std::unique_lock lock(mutex_);
  auto first_after = [&] {
    return std::find_if(values_.begin(), values_.end(), [&](const Stamped& v) { return v.stamp > after; });
  };
  changed_.wait_for(lock, silence, [&] { return closed_ || first_after() != values_.end(); });
  if (closed_) return std::nullopt;
  auto it = first_after();
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void ReadChannel::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    values_.clear();
  }
  changed_.notify_all();
}

bool ReadChannel::Closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Shared between the queue and the worker's lambda, so a worker still busy with an item can finish
// after the InputQueue itself is gone.
struct InputQueue::State {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::deque<std::function<void()>> items;
  bool stopped = false;
  bool dropping = false;  // the last item offered was dropped
  size_t dropped = 0;
};

InputQueue::InputQueue(size_t capacity, utils::Clock& clock)
    : capacity_(capacity), clock_(clock), state_(std::make_shared<State>()) {}

InputQueue::~InputQueue() { Stop(); }

// Queues the work and starts the worker on the first accepted item. Returns false when the queue
// is stopped or full. task_mutex_ is held to the end, so Stop cannot run between queuing the item
// and creating the task and leave a worker nobody stops.
bool InputQueue::Push(std::function<void()> work) {
  std::lock_guard task_lock(task_mutex_);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    if (state_->items.size() >= capacity_) {
      ++state_->dropped;
      // Logged once for each run of drops.
      if (!std::exchange(state_->dropping, true)) QLOG_ERROR("Bluetooth input queue full: input reports are dropped");
      return false;
    }
    // An accepted item ends the run of drops, so the next overflow is logged again.
    state_->dropping = false;
    state_->items.push_back(std::move(work));
  }
  state_->changed.notify_one();
  if (!task_) {
    task_ = utils::RunTaskSafe(
        "bt-input", [state = state_](std::stop_token stop) {
          // The wait below does not watch the stop token by itself. Taking the mutex before
          // notifying keeps a stop request from falling between the worker's check and its sleep,
          // where the wake-up would be lost.
          std::stop_callback wake(stop, [&state] {
            std::lock_guard lock(state->mutex);
            state->changed.notify_all();
          });
          for (;;) {
            std::function<void()> work;
            {
              std::unique_lock lock(state->mutex);
              state->changed.wait(lock, [&] { return stop.stop_requested() || !state->items.empty(); });
              if (stop.stop_requested()) return;
              work = std::move(state->items.front());
              state->items.pop_front();
            }
            // Runs with the mutex released, so the callback thread can go on pushing while a
            // handler is busy.
            qyx::Guarded("Bluetooth input", work);
          }
        },
        utils::Backoff{}, clock_);
  }
  return true;
}

// The task is moved out under the locks and stopped outside them, since the worker needs the state
// mutex to wake and leave. The destructor may even run on the worker, when an item held the last
// reference to its device; a plain join here would then wait for itself.
void InputQueue::Stop() {
  std::unique_ptr<utils::Task> task;
  {
    std::lock_guard task_lock(task_mutex_);
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->items.clear();
    task = std::move(task_);
  }
  if (task) utils::StopAndJoinLater(std::move(task));
}

size_t InputQueue::Dropped() {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

BluetoothDevice::BluetoothDevice(std::shared_ptr<bluetooth::Central> central, ConnectionType connection_type,
                                 std::string name, uint16_t product_id, uint16_t vendor_id, utils::Clock& clock,
                                 BluetoothWaits waits)
    : VESKDevice(std::move(connection_type), std::move(name), product_id, vendor_id, clock),
      central_(std::move(central)),
      waits_(waits) {}

// This and the next two return copies under the lock, because discovery callbacks set the names on
// another thread. An empty result means the characteristic has not been found.
std::string BluetoothDevice::readChar() {
  std::lock_guard lock(chars_mutex_);
  return ReadChar_;
}
std::string BluetoothDevice::writeChar() {
  std::lock_guard lock(chars_mutex_);
  return WriteChar_;
}
std::string BluetoothDevice::eventChar() {
  std::lock_guard lock(chars_mutex_);
  return EventChar_;
}

// A closed device counts as disconnected even while its peripheral is still connected to the
// central.
bool BluetoothDevice::IsConnected() {
  return !readChannel_->Closed() && central_->PeripheralState(PeripheralIdentifier_) == kPeripheralConnected;
}

// A 64-byte command loses bytes 20 to 63, and a 19-byte one is refused. A closed channel or a lost
// peripheral gives kClosed, so callers can tell these from other failures.
qyx::Status BluetoothDevice::Write(const Bytes& data) {
  if (data.size() < kAirBytes) return qyx::Error{"command shorter than 20 bytes"};
  const Bytes air(data.begin(), data.begin() + kAirBytes);
  if (utils::DebugLogEnabled()) QLOG_DEBUG("Write:\n%s", Dump(air).c_str());
  // A write that cannot reach the peripheral is a failure the caller must see.
  if (readChannel_->Closed()) return qyx::Error{kDeviceNotFound, qyx::ErrorKind::kClosed};
  if (central_->PeripheralState(PeripheralIdentifier_) != kPeripheralConnected) {
    return qyx::Error{"peripheral not connected", qyx::ErrorKind::kClosed};
  }
  const std::string characteristic = writeChar();
  if (characteristic.empty()) return qyx::Error{"no write characteristic"};
  // Values on their way from earlier writes land first; the mark is taken before anything goes
  // out, since the peripheral may answer before the write is acknowledged.
  if (auto settled = central_->Settle(); !settled.ok()) QLOG_DEBUG("Bluetooth: %s", settled.error().c_str());
  // If this mark is 12, a value stamped 11 belongs to an earlier time and is passed over, while
  // one stamped 13 can be the answer.
  lastWrite_.store(++sequence_);
  return central_->WriteValue(PeripheralIdentifier_, characteristic, air);
}

// Draws the stamp when the read is asked for, not when its value arrives: a slow answer to an
// earlier exchange's read thus stays older than the next write and cannot be taken for its reply.
void BluetoothDevice::requestRead() {
  // A notifying reply characteristic is never read: a read answers whatever value it holds, so a
  // read value cannot tell this exchange's answer from the one left by an earlier exchange.
  if (replyNotifies_.load()) return;
  if (central_->PeripheralState(PeripheralIdentifier_) != kPeripheralConnected) return;
  const std::string characteristic = readChar();
  if (characteristic.empty()) return;
  {
    std::lock_guard lock(readRequests_mutex_);
    if (readRequests_.size() >= kMaxPendingReads) readRequests_.pop_front();
    // Recorded before ReadValue is called, since the answer may come on another thread before that
    // call returns, and stampReplyValue would then find no request and give 0.
    readRequests_.push_back(++sequence_);
  }
  central_->ReadValue(PeripheralIdentifier_, characteristic);
}

// A notification gets a new number as it arrives; a read value gets the number of the oldest open
// request, so answers are paired with requests in order. The caller does not offer a value stamped
// 0 to the channel.
uint64_t BluetoothDevice::stampReplyValue() {
  if (replyNotifies_.load()) return ++sequence_;
  std::lock_guard lock(readRequests_mutex_);
  // A read value that nobody asked for counts for no exchange.
  if (readRequests_.empty()) return 0;
  const uint64_t stamp = readRequests_.front();
  readRequests_.pop_front();
  return stamp;
}

// Returns the next value newer than the last write, whatever its id. readChannelLocker_ is also
// held by WriteAndRead, so the two do not compete for the same reply.
qyx::Result<Bytes> BluetoothDevice::Read(int /*length*/) {
  std::lock_guard channel_lock(readChannelLocker_);
  std::shared_ptr<ReadChannel> channel = readChannel_;
  if (channel->Closed()) {
    QLOG_DEBUG("Read channel is closed");
    return qyx::Error{kDeviceNotFound, qyx::ErrorKind::kClosed};
  }
  uint64_t after = lastWrite_.load();
  requestRead();
  for (;;) {
    auto got = channel->Next(after, waits_.reply);
    // Next gives nothing for a close and for a timeout alike; Closed() tells them apart.
    if (!got && channel->Closed()) return qyx::Error{kReadChannelClosed, qyx::ErrorKind::kClosed};
    if (!got) return qyx::Error{"no reply value", qyx::ErrorKind::kTimeout};
    // Moved forward before the size check: otherwise Next would return the same short value again
    // and the loop would not end.
    after = got->stamp;
    if (got->value.size() < 2) continue;
    if (utils::DebugLogEnabled()) QLOG_DEBUG("Read:\n%s", Dump(got->value).c_str());
    return std::move(got->value);
  }
}

Bytes BluetoothDevice::ReadByID(uint16_t id) { return readReply(id, std::nullopt, lastWrite_.load()); }

// Searches the values stamped above `after` for the reply to `id`. For id 0x1214 and index 3, a
// value 12 14 02 is passed over and 12 14 03 is returned, as is a value with id 0xFFAA. The result
// is empty after one silence of waits_.reply, after a close, or after 65 values that do not fit.
// It takes no exchange lock, as WriteAndRead already holds them.
Bytes BluetoothDevice::readReply(uint16_t id, std::optional<uint8_t> index, uint64_t after) {
  std::shared_ptr<ReadChannel> channel = readChannel_;
  QLOG_DEBUG("ReadByID: %x", unsigned{id});
  for (int passed = 0; passed <= kMaxPassedOver; ++passed) {
    auto got = channel->Next(after, waits_.reply);
    if (!got) break;
    after = got->stamp;
    const Bytes& value = got->value;
    if (value.size() < 2) continue;
    const uint16_t reply_id = IdOf(value);
    if (reply_id == id && index && (value.size() < 3 || value[2] != *index)) {
      QLOG_DEBUG("ReadByID: %x passed over a reply for index %d", unsigned{id},
                 value.size() < 3 ? -1 : int{value[2]});
      continue;
    }
    if (reply_id == id || reply_id == 0xFFAA) {
      if (utils::DebugLogEnabled()) QLOG_DEBUG("Read:\n%s", Dump(value).c_str());
      return std::move(got->value);
    }
  }
  // No bytes at all: a value of another exchange must not reach a caller that reads it unchecked.
  QLOG_DEBUG("Timeout: No data received within 1 second. %x", unsigned{id});
  return {};
}

// One exchange: write, pause if the command needs it, ask for the reply and search for it. Both
// locks are held throughout, so exchanges on this device follow one another. When no reply comes
// and the channel is still open, the result is a success with no bytes, so callers must check for
// an empty reply.
qyx::Result<Bytes> BluetoothDevice::WriteAndRead(const Bytes& data, int /*length*/) {
  std::lock_guard exchange(locker_);
  std::lock_guard channel_lock(readChannelLocker_);
  const uint16_t id = data.size() >= 2 ? IdOf(data) : 0;
  QLOG_DEBUG("WriteAndRead: %x", unsigned{id});
  // Closed like a USB device: the callers' queries end at their first such failure.
  const qyx::Error closed{kReadChannelClosed, qyx::ErrorKind::kClosed};
  if (readChannel_->Closed()) {
    QLOG_DEBUG("Read channel is closed");
    return closed;
  }
  if (auto written = Write(data); !written.ok()) return qyx::Error{written.error(), written.errorKind()};
  // Kept in a local, so that a separate Write moving lastWrite_ during the pause does not change
  // which values count for this exchange.
  const uint64_t written_at = lastWrite_.load();
  for (const auto& extra : kExtraWaits) {
    // A close ends the wait.
    if (StartsWith(data, extra.prefix) && !clock_.SleepFor(extra.pause, closing_.get_token())) return closed;
  }
  requestRead();
  Bytes reply = readReply(id, EchoedIndex(data), written_at);
  // readReply is empty after a close too; without this check the caller would see a successful
  // empty reply instead of kClosed.
  if (reply.empty() && readChannel_->Closed()) return closed;
  return reply;
}

void BluetoothDevice::StartEventHandler(EventHandler handler) {
  {
    std::lock_guard lock(handler_mutex_);
    EventHandler_ = std::move(handler);
  }
  // A registered device becomes the central's delegate.
  central_->SetDelegate(weak_from_this());
}

// Each step needs what the one before it produced, so the order is fixed. A step that fails or
// stays unanswered does not end the open by itself; an error is returned only when no service is
// found or the device was closed meanwhile. The device must already be owned by a shared_ptr, or
// weak_from_this() gives the central an empty delegate.
qyx::Status BluetoothDevice::open(const bluetooth::PeripheralInfo& peripheral) {
  PeripheralIdentifier_ = peripheral.identifier;
  if (peripheral.state == kPeripheralConnected) QLOG_DEBUG("Peripheral already connected");
  if (peripheral.state == kPeripheralDisconnected) QLOG_DEBUG("Peripheral disconnected");
  QLOG_DEBUG("peripheral: %d", peripheral.state);

  central_->SetDelegate(weak_from_this());
  // Its callbacks come to this device from the connection on; set before asking, so none is lost.
  central_->SetPeripheralDelegate(PeripheralIdentifier_, weak_from_this());
  initChannel_.Arm();
  central_->Connect(PeripheralIdentifier_);
  waitForHandOver("connect");

  initChannel_.Arm();
  central_->DiscoverServices(PeripheralIdentifier_, {bluetooth::kServiceUUID});
  waitForHandOver("service discovery");

  // The discovery callback hands over only an error text, so the result is asked from the central.
  // The characteristics are then looked for in the first service alone.
  const std::vector<std::string> services = central_->Services(PeripheralIdentifier_);
  if (services.empty()) return qyx::Error{kDeviceNotFound};
  initChannel_.Arm();
  central_->DiscoverCharacteristics(PeripheralIdentifier_, services.front(),
                                    {bluetooth::kWriteCharUUID, bluetooth::kReadCharUUID, bluetooth::kEventCharUUID});
  waitForHandOver("characteristic discovery");

  // Replies are taken as notifications where the reply characteristic offers them; otherwise
  // each exchange reads it.
  if (const std::string reply = readChar(); !reply.empty()) {
    initChannel_.Arm();
    central_->SetNotifyValue(PeripheralIdentifier_, reply);
    auto result = initChannel_.Wait(waits_.hand_over);
    QLOG_DEBUG("Reply notifications: %s",
               replyNotifies_.load() ? "on" : (result ? result->c_str() : "no answer"));
  }
  // Not waited for: DidUpdateNotificationState hands over a result for the reply characteristic
  // only.
  if (const std::string event = eventChar(); !event.empty()) central_->SetNotifyValue(PeripheralIdentifier_, event);
  SetWithBooster(checkBoosterConnectionState());
  // The refresh is an exchange of its own, so it has to follow the set-up of the reply
  // characteristic.
  RefreshSerialNumber();
  // A close during the set-up merely cuts the waits above short. It becomes an error here, before
  // the caller adds the device to its list.
  if (closing_.stop_requested()) return qyx::Error{kClosedWhileOpening, qyx::ErrorKind::kClosed};
  return {};
}

// Logs a missing answer (null) or a reported error (text) and returns in either case; open judges
// by what is there afterwards.
void BluetoothDevice::waitForHandOver(const char* step) {
  auto result = initChannel_.Wait(waits_.hand_over);
  if (!result) {
    QLOG_ERROR("Error: %s", (std::string("no answer to ") + step).c_str());
  } else if (!result->empty()) {
    QLOG_ERROR("Error: %s", result->c_str());
  }
}

// May run on another thread during an open or an exchange. The stop request ends an extra pause
// and is what the last check of open looks at; closing the channels wakes the threads that wait on
// them.
void BluetoothDevice::close() {
  closing_.request_stop();
  central_->SetDelegate({});
  initChannel_.Close();
  // The channel's own lock, not readChannelLocker_: a running exchange ends at once instead of
  // holding up the close, and a value being handed over is dropped.
  readChannel_->Close();
  // Input reports still waiting are dropped; one being handled finishes on its own.
  inputs_.Stop();
}

void BluetoothDevice::DidConnectPeripheral(const std::string& identifier) {
  QLOG_DEBUG("DidConnectPeripheral: %s", identifier.c_str());
  // Another peripheral's connection must not end this device's wait.
  if (identifier != PeripheralIdentifier_) return;
  initChannel_.Offer("");
}

void BluetoothDevice::DidFailToConnectPeripheral(const std::string& identifier, const std::string& error) {
  QLOG_DEBUG("DidFailToConnectPeripheral: %s", identifier.c_str());
  // The open goes on with what it has, as it does after any set-up error.
  if (identifier == PeripheralIdentifier_) initChannel_.Offer(error.empty() ? "connection failed" : error);
}

void BluetoothDevice::DidDisconnectPeripheral(const std::string& identifier, const std::string& error) {
  if (!error.empty()) QLOG_INFO("DidDisconnectPeripheral: %s", error.c_str());
  QLOG_DEBUG("DidDisconnectPeripheral: %s", identifier.c_str());
}

void BluetoothDevice::CentralManagerDidUpdateState(int state) { QLOG_DEBUG("CentralManagerDidUpdateState: %d", state); }

void BluetoothDevice::DidDiscoverServices(const std::string& identifier, const std::string& error) {
  QLOG_DEBUG("DidDiscoverServices: %s", identifier.c_str());
  initChannel_.Offer(error);
}

void BluetoothDevice::DidDiscoverCharacteristics(const std::string& identifier,
                                                 const std::vector<std::string>& characteristics,
                                                 const std::string& error) {
  QLOG_DEBUG("DidDiscoverCharacteristics: %s", identifier.c_str());
  if (!error.empty()) {
    QLOG_ERROR("Error: %s", error.c_str());
    initChannel_.Offer(error);
    return;
  }
  QLOG_DEBUG("Number of characteristics: %d", static_cast<int>(characteristics.size()));
  {
    std::lock_guard lock(chars_mutex_);
    // Other ids are ignored. A characteristic missing from the list leaves its name empty: without
    // the write one Write fails, without the read one requestRead does nothing.
    for (const auto& uuid : characteristics) {
      QLOG_DEBUG("Characteristic: %s", uuid.c_str());
      if (uuid == bluetooth::kWriteCharUUID) {
        WriteChar_ = uuid;
      } else if (uuid == bluetooth::kReadCharUUID) {
        ReadChar_ = uuid;
      } else if (uuid == bluetooth::kEventCharUUID) {
        EventChar_ = uuid;
      }
    }
  }
  // Offered after the names are stored, so open finds them as soon as it wakes.
  initChannel_.Offer("");
}

// Sorts an incoming value by its characteristic: a reply goes with its stamp into readChannel_, an
// event goes to the input thread, anything else is ignored. Whether a reply fits the command is
// left to readReply.
void BluetoothDevice::DidUpdateValueForCharacteristic(const std::string& identifier, const std::string& characteristic,
                                                      const Bytes& value, const std::string& error) {
  if (utils::DebugLogEnabled()) {
    QLOG_DEBUG("DidUpdateValueForCharacteristic:\n Device %s(%s, %" PRIxPTR ")\n%s",
               central_->PeripheralName(identifier).c_str(), identifier.c_str(), reinterpret_cast<uintptr_t>(this),
               Dump(value).c_str());
  }
  // Until discovery has run readChar() is empty, and without the first test a value with no
  // characteristic name would count as a reply.
  const bool reply = !characteristic.empty() && characteristic == readChar();
  // Stamped before the error check: a failed read still answers its request.
  const uint64_t stamp = reply ? stampReplyValue() : 0;
  if (!error.empty()) {
    QLOG_ERROR("Error: %s", error.c_str());
    return;
  }
  if (reply) {
    QLOG_DEBUG("DidUpdateValueForCharacteristic 297");
    if (stamp != 0 && readChannel_->Offer(stamp, value)) {
      QLOG_DEBUG("Data written to the channel");
    } else {
      QLOG_DEBUG("Channel is closed. Unable to write data.");
    }
    return;
  }
  if (characteristic != eventChar()) return;
  if (utils::DebugLogEnabled()) QLOG_DEBUG("Event: \n%s", Dump(value).c_str());
  {
    // With no handler set the event is dropped here and not kept for a later one.
    std::lock_guard lock(handler_mutex_);
    if (!EventHandler_) return;
  }
  // The handler (and a serial refresh, an exchange) runs on the input thread: this callback
  // thread also carries the replies that exchanges wait for.
  inputs_.Push([weak = weak_from_this(), value] {
    // A waiting event does not keep its device alive; once locked, the device lives until the
    // handler has returned.
    if (auto self = weak.lock()) self->deliverEvent(value);
  });
}

// Copies the handler under the lock and calls it outside, so a slow handler does not block the
// callback thread on handler_mutex_, and a handler may itself call StartEventHandler.
void BluetoothDevice::deliverEvent(const Bytes& value) {
  EventHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = EventHandler_;
  }
  if (!handler) return;
  // The serial may still be unknown after the open, so it is asked for again at each event until
  // there is one.
  if (CurrentSerialNumber().empty()) RefreshSerialNumber();
  KeyEventData data;
  data.ProductID = GetProductID();
  data.SerialNumber = CurrentSerialNumber();
  data.Data = value;
  data.DongleSN = "";
  data.IsVornDongle = false;
  handler(data);
}

void BluetoothDevice::DidWriteValueForCharacteristic(const std::string& identifier, const std::string& /*error*/) {
  QLOG_DEBUG("DidWriteValueForCharacteristic: %s\n", identifier.c_str());
}

void BluetoothDevice::DidUpdateNotificationState(const std::string& identifier, const std::string& characteristic,
                                                 const std::string& error) {
  QLOG_DEBUG("DidUpdateNotificationState: %s", identifier.c_str());
  if (characteristic.empty() || characteristic != readChar()) return;
  // An empty error means notifications are on. Stored before the offer, so that open and the
  // exchanges after it see the right value when choosing between notifications and reads.
  replyNotifies_.store(error.empty());
  initChannel_.Offer(error);
}

BluetoothHIDDevice::BluetoothHIDDevice(Options options, utils::Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

BluetoothHIDDevice::~BluetoothHIDDevice() { Close(); }

// The devices are collected under the mutex and closed outside it, so GetDevices is not held up.
// An Open pausing for the adapter ends through closing_.
void BluetoothHIDDevice::Close() {
  closing_.request_stop();
  std::vector<std::shared_ptr<DeviceInterface>> devices;
  std::shared_ptr<BluetoothDevice> opening;
  {
    std::lock_guard lock(mutex_);
    devices = hid_.Devices;
    opening = opening_;
  }
  if (opening) opening->close();
  for (auto& device : devices) {
    if (auto bt = std::dynamic_pointer_cast<BluetoothDevice>(device)) bt->close();
  }
}

std::vector<std::shared_ptr<DeviceInterface>> BluetoothHIDDevice::GetDevices() {
  std::lock_guard lock(mutex_);
  return hid_.Devices;
}

// Opens the first peripheral that bears the catalogue name of the product and is not in use. No
// connected peripheral at all is an error, but when none of them fits the result is a success
// without a new device, so callers must look at GetDevices. The serial number is not used for the
// choice.
qyx::Status BluetoothHIDDevice::Open(uint16_t product_id, const std::string& /*serial_number*/) {
  auto& central = options_.central;
  if (!central) return qyx::Error{kDeviceNotFound};
  int state = central->State();
  int waits = 0;
  while (state != bluetooth::kCentralPoweredOn && waits < kAdapterWaits) {
    if (!clock_.SleepFor(kAdapterPause, closing_.get_token())) {
      return qyx::Error{kClosedWhileOpening, qyx::ErrorKind::kClosed};
    }
    ++waits;
    state = central->State();
  }
  QLOG_DEBUG("Adapter state: %d, %d", state, waits);

  const auto entry = qyx::catalogue::SupportedDevices().Get(product_id);
  {
    std::lock_guard lock(mutex_);
    hid_.VendorID = entry.value.VendorID;
    hid_.ProductID = product_id;
  }
  auto device = std::make_shared<BluetoothDevice>(central, entry.value.ConnectionType, entry.value.Name, product_id,
                                                  entry.value.VendorID, clock_, options_.waits);
  {
    std::lock_guard lock(mutex_);
    // Set before the slow part, so that Close can reach a device that is not in hid_.Devices yet.
    opening_ = device;
  }

  const auto peripherals = central->RetrieveConnectedPeripherals(bluetooth::kServiceUUID);
  QLOG_DEBUG("Number of connected peripherals: %d", static_cast<int>(peripherals.size()));
  if (peripherals.empty()) {
    QLOG_DEBUG("No connected peripherals found");
    return qyx::Error{kDeviceNotFound};
  }
  const bluetooth::PeripheralInfo* chosen = nullptr;
  for (const auto& peripheral : peripherals) {
    if (peripheral.name != entry.value.Name) continue;
    // Two devices of one model share a name: with the first already in use, the loop goes on to
    // the second.
    if (options_.identifier_in_use && options_.identifier_in_use(peripheral.identifier)) continue;
    chosen = &peripheral;
    break;
  }
  if (chosen == nullptr) {
    QLOG_INFO("No connected peripherals found");
    return {};
  }
  if (auto status = device->open(*chosen); !status.ok()) return status;
  // Locked only after the open, which can last several waits; holding the mutex during it would
  // keep Close from reaching opening_.
  std::lock_guard lock(mutex_);
  hid_.Devices.push_back(device);
  opening_.reset();
  return {};
}

// The in-use check holds the registry lock for one lookup at a time, not for the whole open.
std::shared_ptr<HIDDeviceInterface> MakeBluetoothTransport(utils::Clock& clock) {
  BluetoothHIDDevice::Options options;
  options.central = bluetooth::DefaultCentral();
  options.identifier_in_use = [](const std::string& identifier) {
    Registry& registry = DefaultRegistry();
    RegistryLock lock = registry.Lock();
    return registry.isIdentifierInUse(lock, identifier);
  };
  return std::make_shared<BluetoothHIDDevice>(std::move(options), clock);
}

}  // namespace qyx::service
