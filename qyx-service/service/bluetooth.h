#pragma once
// The Bluetooth transport: a keyboard or mouse connected to the system over Bluetooth LE, found
// through the Bluetooth central among the connected peripherals that offer service FFF0. Commands
// are written to FFF1; replies come as notifications of FFF2 (read from it on request where it
// cannot notify); input reports arrive as notifications of FFF4 and reach the event handler
// through the device's input thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "qyx-service/service/bluetooth_central.h"
#include "qyx-service/service/device.h"
#include "qyx/task.h"

namespace qyx::service {

// How long the transport waits for the peripheral.
struct BluetoothWaits {
  std::chrono::milliseconds hand_over{5000};  // each set-up step of the open (connect, discoveries)
  std::chrono::milliseconds reply{1000};      // silence that ends a wait for a reply value
};

// Hands one set-up result (an error text, or none) from a callback to the open waiting for it.
// A result that comes while nobody waits is dropped, so a late callback never blocks.
class InitChannel {
 public:
  void Arm();  // the open is about to wait: the next result is kept for it
  // False when nobody waits (the result is dropped).
  bool Offer(const std::string& error);
  // The result, or nullopt after `limit` or once closed.
  std::optional<std::string> Wait(std::chrono::milliseconds limit);
  void Close();

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool armed_ = false;
  bool closed_ = false;
  std::optional<std::string> result_;
};

// Hands reply values from the value callback to the exchanges. Each value carries a stamp from
// the device's sequence (see BluetoothDevice); an exchange takes only values stamped after its
// own write, so a value from before it, left over or late, is never its answer. The last few
// values are kept whether or not an exchange waits (a reply may come before the write's own
// answer); once closed, everything is dropped.
class ReadChannel {
 public:
  struct Stamped {
    uint64_t stamp = 0;
    Bytes value;
  };
  // False once closed (the value is dropped).
  bool Offer(uint64_t stamp, const Bytes& value);
  // The first value stamped after `after`; nullopt after `silence` without one, or once closed.
  std::optional<Stamped> Next(uint64_t after, std::chrono::milliseconds silence);
  void Close();
  bool Closed();

 private:
  static constexpr size_t kMaxKept = 16;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool closed_ = false;
  std::deque<Stamped> values_;  // oldest first
};

// Work handed from the central's callback thread to a thread of its own, run in the order given.
// Handing over never waits: when `capacity` items wait already the new one is dropped, so a
// flood of input reports or an event handler that blocks (a framework that does not answer)
// holds up neither the callback thread nor the exchange replies it delivers.
class InputQueue {
 public:
  static constexpr size_t kCapacity = 256;
  explicit InputQueue(size_t capacity = kCapacity, utils::Clock& clock = utils::SystemClock());
  ~InputQueue();  // Stop()
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // False when the item was dropped (queue full, or stopped). The thread starts with the first item.
  bool Push(std::function<void()> work);
  // Drops what waits; the item running finishes on its own, and its thread is joined off the
  // caller's thread, so a caller holding a lock that item waits for never waits for it.
  void Stop();
  // Items dropped because the queue was full.
  size_t Dropped();

  struct State;

 private:
  const size_t capacity_;
  utils::Clock& clock_;
  std::shared_ptr<State> state_;
  std::mutex task_mutex_;  // guards task_
  std::unique_ptr<utils::Task> task_;
};

class BluetoothDevice : public VESKDevice,
                        public bluetooth::CentralDelegate,
                        public bluetooth::PeripheralDelegate,
                        public std::enable_shared_from_this<BluetoothDevice> {
 public:
  BluetoothDevice(std::shared_ptr<bluetooth::Central> central, ConnectionType connection_type, std::string name,
                  uint16_t product_id, uint16_t vendor_id, utils::Clock& clock, BluetoothWaits waits);

  // Marks the point after which reply values count for this write.
  qyx::Status Write(const Bytes& data) override;
  // Waits for a reply value that came after the last write (as an exchange does, without the id
  // check), so the multi-report path gets its reply; a time-out, or "closed" once the device is.
  qyx::Result<Bytes> Read(int length) override;
  // No bytes when no matching reply comes; a "closed" failure once the device is closed.
  qyx::Result<Bytes> WriteAndRead(const Bytes& data, int length) override;
  // The value after the last write whose first two bytes are `id` (or FF AA); no bytes when none
  // comes in time.
  Bytes ReadByID(uint16_t id);
  std::unique_lock<std::mutex> LockExchange() override { return std::unique_lock<std::mutex>(locker_); }
  void StartEventHandler(EventHandler handler) override;
  std::string GetIdentifier() override { return PeripheralIdentifier_; }
  std::string GetDongleSerialNumber() override { return ""; }
  bool IsConnected() override;
  void SetWithBooster(bool with_booster) { WithBooster_ = with_booster; }

  // The open's steps from the chosen peripheral on (the transport does the rest).
  qyx::Status open(const bluetooth::PeripheralInfo& peripheral);
  void close();

  // Central callbacks.
  void DidConnectPeripheral(const std::string& identifier) override;
  void DidFailToConnectPeripheral(const std::string& identifier, const std::string& error) override;
  void DidDisconnectPeripheral(const std::string& identifier, const std::string& error) override;
  void CentralManagerDidUpdateState(int state) override;
  // Peripheral callbacks.
  void DidDiscoverServices(const std::string& identifier, const std::string& error) override;
  void DidDiscoverCharacteristics(const std::string& identifier, const std::vector<std::string>& characteristics,
                                  const std::string& error) override;
  void DidUpdateValueForCharacteristic(const std::string& identifier, const std::string& characteristic,
                                       const Bytes& value, const std::string& error) override;
  void DidWriteValueForCharacteristic(const std::string& identifier, const std::string& error) override;
  void DidUpdateNotificationState(const std::string& identifier, const std::string& characteristic,
                                  const std::string& error) override;

 private:
  // Where the reply characteristic does not notify: asks for its value, which arrives by callback
  // stamped with this request's place in the sequence.
  void requestRead();
  void deliverEvent(const Bytes& value);  // runs the event handler (on the input queue's thread)
  // ReadByID for values stamped after `after`; with an index, a reply must also repeat it in byte 2.
  Bytes readReply(uint16_t id, std::optional<uint8_t> index, uint64_t after);
  uint64_t stampReplyValue();  // the stamp of a reply value that has just come
  void waitForHandOver(const char* step);
  std::string readChar();
  std::string writeChar();
  std::string eventChar();

  std::shared_ptr<bluetooth::Central> central_;
  BluetoothWaits waits_;
  std::string PeripheralIdentifier_;  // set by open before any callback can name it
  std::mutex chars_mutex_;            // guards the three characteristic ids
  std::string ReadChar_;
  std::string WriteChar_;
  std::string EventChar_;
  InitChannel initChannel_;
  std::shared_ptr<ReadChannel> readChannel_ = std::make_shared<ReadChannel>();
  // One sequence orders writes, read requests and notified reply values. A notified value is
  // stamped when it comes; a read value with the place of its request (reads are answered in the
  // order asked), since the characteristic answers a read with whatever it holds, left-overs too.
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> lastWrite_{0};      // the stamp of the last write
  std::atomic<bool> replyNotifies_{false};  // the reply characteristic notifies its values
  std::mutex readRequests_mutex_;           // guards readRequests_
  std::deque<uint64_t> readRequests_;       // stamps of reads not answered yet, oldest first
  std::mutex readChannelLocker_;  // held by an exchange for its whole run, after locker_
  std::mutex locker_;             // the device's exchange lock
  std::mutex handler_mutex_;      // guards EventHandler_ (set by the monitor, read on the input thread)
  InputQueue inputs_;             // input reports on their way to the handler
  std::stop_source closing_;      // requested by close: ends an exchange's extra wait
};

class BluetoothHIDDevice : public HIDDeviceInterface {
 public:
  struct Options {
    std::shared_ptr<bluetooth::Central> central;
    // Whether a registered device already gives this peripheral identifier.
    std::function<bool(const std::string&)> identifier_in_use;
    BluetoothWaits waits;
  };
  BluetoothHIDDevice(Options options, utils::Clock& clock);
  ~BluetoothHIDDevice() override;

  void Close() override;
  std::vector<std::shared_ptr<DeviceInterface>> GetDevices() override;
  qyx::Status Open(uint16_t product_id, const std::string& serial_number) override;

 private:
  Options options_;
  utils::Clock& clock_;
  std::mutex mutex_;  // guards hid_ and opening_
  HIDDevice hid_;
  std::shared_ptr<BluetoothDevice> opening_;  // the device being opened, closed with the transport
  std::stop_source closing_;                  // requested by Close: ends the open's adapter waits
};

// A transport on the process's central that checks identifiers against the default registry.
std::shared_ptr<HIDDeviceInterface> MakeBluetoothTransport(utils::Clock& clock);

}  // namespace qyx::service
