/*
 * Finds a receiver's control and event interfaces by usage page, asks the receiver which products
 * are paired with it, and builds one device object per known product over the two shared handles.
 * Commands go out as 64-byte reports under one process-wide exchange lock, which the devices'
 * exchanges and the receiver's own queries both take. Input travels separately: a reader task
 * takes reports from the event interface, matches each to a device and calls that device's
 * handler. Open has to succeed before there are devices to use, and reading begins only once
 * StartEventHandler has reached every live one. Closing the transport closes the handles those
 * devices still hold.
 */
#include "qyx-service/service/vorn.h"

#include <algorithm>
#include <cstdio>

#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx-service/utils/hexdump.h"

namespace qyx::service {
namespace {

constexpr int kReportLength = 64;
// The first byte is the report id, which Dispatch strips, so a full report gives the handler 20
// bytes of data.
constexpr int kEventReportLength = 21;
constexpr int kReadTimeoutMs = 5000;
// Bounds the draining before an exchange, so an interface that keeps producing replies cannot hold
// the exchange lock forever.
constexpr int kMaxDiscardedReplies = 64;
constexpr uint8_t kPairingListQuery = 0xA0;
constexpr uint8_t kReceiverSerialQuery = 0xA1;
// Offsets count from the report id, because query returns the reply as read. Two bytes of device
// count start here, then two slots of four bytes each: 3 + 2 + 8 = 13.
constexpr size_t kPairingListOffset = 3;
constexpr size_t kPairingListBytes = kPairingListOffset + 10;  // 13 bytes hold both slots
constexpr size_t kReceiverSerialOffset = 5;
constexpr size_t kReceiverSerialLength = 12;
constexpr char kDeviceNotFound[] = "device not found";
constexpr char kClosedWhileOpening[] = "closed while opening";

// The kClosed kind lets a caller tell an absent or closed handle from an exchange that the device
// itself failed (kDevice).
qyx::Error NoDevice() { return qyx::Error{kDeviceNotFound, qyx::ErrorKind::kClosed}; }

// A handle can be closed by the transport while devices still point to it, so a non-null pointer
// alone is not enough.
bool Usable(const std::shared_ptr<hidapi::Device>& device) { return device && !device->Closed(); }

// The exchange lines carry a hex dump: formatted only when debug lines are written.
void LogDump(const char* format, uint16_t product_id, const Bytes& data) {
  if (utils::DebugLogEnabled()) QLOG_DEBUG(format, static_cast<int>(product_id), utils::HexDumpText(data).c_str());
}

// Low byte first: 85 1A gives 0x1A85, which is 6789. The caller must have checked that byte at + 1
// exists.
uint16_t Le16(const Bytes& data, size_t at) { return static_cast<uint16_t>(data[at] | data[at + 1] << 8); }

// Expects a reply from which Read has already removed the report id; on a framed device these two
// bytes arrive behind that id.
bool IsBusyMark(const Bytes& reply) { return reply.size() >= 2 && reply[0] == 0xFF && reply[1] == 0xAA; }

// A device behind the receiver reports that it came online: 81 03 in bytes 1-2, 1 in byte 4.
bool IsOnlineReport(const Bytes& report) {
  // The size test comes first because it guards the indexing. Byte 0 is left out of the match
  // since it differs per device: 05 81 03 00 01 counts as online, and so does 06 81 03 00 01.
  return report.size() >= 5 && report[1] == 0x81 && report[2] == 0x03 && report[4] == 1;
}

std::string HandleText(const std::shared_ptr<hidapi::Device>& device) {
  return device ? device->String() : std::string("absent");
}

}  // namespace

// The function-local static is built on first use, and the language makes that first use
// thread-safe. The mutex is not recursive, so a thread must not ask for it twice.
std::mutex& VornExchangeLock() {
  static std::mutex lock;
  return lock;
}

// Only a reply that is too short is refused. Unknown or zero product ids pass through here and are
// sorted out by loadPairedDevices.
qyx::Result<VornPairedDevices> DecodePairedDevices(const Bytes& reply) {
  if (reply.size() < kPairingListBytes) {
    char text[96];
    std::snprintf(text, sizeof text, "pairing list of %zu bytes, %zu needed", reply.size(), kPairingListBytes);
    return qyx::Error{text};
  }
  VornPairedDevices paired;
  paired.NumberOfDevices = Le16(reply, kPairingListOffset);
  for (size_t slot = 0; slot < paired.DeviceList.size(); ++slot) {
    // Slot 0 starts at byte 5 and slot 1 at byte 9. Each holds the product id in two bytes, then
    // the control and event report ids, so the last byte read is 12, within the 13 checked above.
    const size_t at = kPairingListOffset + 2 + slot * 4;
    paired.DeviceList[slot] = {Le16(reply, at), reply[at + 2], reply[at + 3]};
  }
  return paired;
}

// Takes bytes 5 to 16 as they are, so at least 17 bytes are needed. Zero bytes or padding inside
// the field stay in the string.
qyx::Result<std::string> DecodeReceiverSerial(const Bytes& reply) {
  if (reply.size() < kReceiverSerialOffset + kReceiverSerialLength) {
    char text[96];
    std::snprintf(text, sizeof text, "receiver serial reply of %zu bytes, %zu needed", reply.size(),
                  kReceiverSerialOffset + kReceiverSerialLength);
    return qyx::Error{text};
  }
  return std::string(reply.begin() + kReceiverSerialOffset,
                     reply.begin() + kReceiverSerialOffset + kReceiverSerialLength);
}

// Reads the receiver's event interface and hands each report to the device whose event report id
// it carries. Started once every device of the receiver has its handler, so no report is taken
// before its device can handle it (reports wait in the interface's queue meanwhile).
class VornEventReader {
 public:
  // Creating the reader starts no task; SetHandler does that once the devices are ready.
  explicit VornEventReader(std::shared_ptr<hidapi::Device> event)
      : event_(std::move(event)), shared_(std::make_shared<Shared>()) {}
  ~VornEventReader() {
    std::unique_ptr<utils::Task> task;
    {
      std::lock_guard lock(task_mutex_);
      task = std::move(task_);
    }
    // The last owner may hold a lock that the reader's handler waits for.
    utils::StopAndJoinLater(std::move(task));
  }

  // The reader keeps only a weak reference. Devices own the reader, so a strong one would form a
  // cycle and neither would ever be destroyed.
  void Add(const std::shared_ptr<VornDevice>& device) {
    std::lock_guard lock(shared_->mutex);
    shared_->members.push_back({device, device.get(), {}});
  }

  // Stores the handler, then starts the task if no live device is still without one. With two
  // devices the first call only stores and returns; the second starts reading. A device that is
  // already gone does not hold the others back.
  void SetHandler(const VornDevice* device, EventHandler handler) {
    bool all_set = true;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& member : shared_->members) {
        // Comparing the stored address avoids locking the weak reference, so this loop never
        // becomes a device's last owner while it holds the mutex.
        if (member.key == device) member.handler = handler;
        if (!member.handler && !member.device.expired()) all_set = false;
      }
    }
    if (!all_set) return;
    std::unique_ptr<utils::Task> previous;
    {
      std::lock_guard lock(task_mutex_);
      // A task that has finished, for example after a read failure, does not count as running, so
      // setting a handler again starts a new one.
      if (task_ && !task_->Finished()) return;  // the running reader picks the new handler up
      // The task captures the event handle and the shared state, not this object, because it can
      // outlive the reader while it waits to be joined.
      previous = std::exchange(task_, utils::RunTaskSafe("receiver-read", [event = event_, shared = shared_](std::stop_token stop) {
                                 Run(event, *shared, stop);
                               }));
    }
    // Empty on the first start; otherwise the finished task, handed over after task_mutex_ is
    // released.
    utils::StopAndJoinLater(std::move(previous));
  }

 private:
  struct Member {
    std::weak_ptr<VornDevice> device;
    // Used for comparison only and never dereferenced, since the device may be gone.
    const VornDevice* key = nullptr;
    EventHandler handler;
  };
  // Owned jointly by the reader and its running task, so the member list stays valid until the
  // last of them lets go.
  struct Shared {
    std::mutex mutex;  // guards members; never held across a refresh or a handler call
    std::vector<Member> members;
  };
  // A device held alive together with a copy of its handler, so Dispatch can work without the
  // members lock.
  struct Target {
    std::shared_ptr<VornDevice> device;
    EventHandler handler;
  };

  // Devices that no longer exist are left out, so an empty result means nobody is there to receive
  // the report.
  static std::vector<Target> Targets(Shared& shared) {
    std::vector<Target> out;
    std::lock_guard lock(shared.mutex);
    for (auto& member : shared.members) {
      if (auto device = member.device.lock()) out.push_back({std::move(device), member.handler});
    }
    return out;
  }

  // Reads until a read fails or a stop is requested. A failure ends the task for good; there is no
  // retry here.
  static void Run(const std::shared_ptr<hidapi::Device>& event, Shared& shared, std::stop_token stop) {
    for (;;) {
      auto report = event ? event->Read(0, kEventReportLength, stop) : qyx::Result<Bytes>(NoDevice());
      if (!report.ok()) {
        // Each device's input ends here: one line per device, as each had its own reading. Counted
        // without taking the devices, so the last owner never lets them go on this thread.
        size_t reading = 0;
        {
          std::lock_guard lock(shared.mutex);
          for (const auto& member : shared.members) {
            if (member.handler && !member.device.expired()) ++reading;
          }
        }
        for (size_t i = 0; i < reading; ++i) QLOG_ERROR("Failed to read event: %s", report.error().c_str());
        return;
      }
      if (stop.stop_requested()) return;  // the receiver is going away: the report goes nowhere
      Dispatch(shared, *report);
    }
  }

  // Runs in two stages: the inner block finds the owner and fills in the event data, then the
  // handler is called on those copies.
  static void Dispatch(Shared& shared, const Bytes& report) {
    KeyEventData data;
    EventHandler handler;
    {
      // Strong references end before the handler runs, so a receiver can go during a call.
      std::vector<Target> targets = Targets(shared);
      if (targets.empty()) return;
      Target* owner = nullptr;
      for (auto& target : targets) {
        // An unframed device takes every report, whatever its first byte, and even an empty one.
        // Otherwise the first byte must equal the event report id: with ids 5 and 6, a report
        // starting 06 goes to the second device. The first match wins.
        const bool mine =
            target.device->IsNotVorn() || (!report.empty() && report[0] == (target.device->eventReportID() & 0xFF));
        if (mine) {
          owner = &target;
          break;
        }
      }
      // When nobody claims the report, the first device's product id merely labels the log line.
      LogDump("Read event data from %d:\n%s", (owner ? owner : &targets.front())->device->GetProductID(), report);
      if (IsOnlineReport(report)) {
        // A report no device claims cannot say which one came online: all are asked again.
        if (owner) {
          owner->device->RefreshSerialNumber();
        } else {
          for (auto& target : targets) target.device->RefreshSerialNumber();
        }
      }
      // This check follows the online handling, so an unclaimed online report still refreshes
      // serial numbers before it is dropped.
      if (!owner || !owner->handler) return;
      VornDevice& device = *owner->device;
      // A device that gave no serial number earlier is asked again on each of its reports until it
      // has one.
      if (device.CurrentSerialNumber().empty()) device.RefreshSerialNumber();
      data.ProductID = device.GetProductID();
      data.SerialNumber = device.CurrentSerialNumber();
      // The first byte is dropped for unframed devices as well. An empty report leaves Data empty,
      // and the test keeps begin() + 1 from passing the end.
      if (!report.empty()) data.Data.assign(report.begin() + 1, report.end());
      data.DongleSN = device.GetDongleSerialNumber();
      data.IsVornDongle = true;
      handler = owner->handler;
    }
    // No reader lock is held here, so a handler may itself set a new handler without blocking on
    // this call.
    handler(data);
  }

  std::shared_ptr<hidapi::Device> event_;
  std::shared_ptr<Shared> shared_;
  std::mutex task_mutex_;  // guards task_
  std::unique_ptr<utils::Task> task_;
};

VornDevice::VornDevice(std::shared_ptr<hidapi::Device> control, std::shared_ptr<hidapi::Device> event,
                       std::shared_ptr<VornEventReader> reader, uint16_t control_report_id,
                       uint16_t event_report_id, std::string name, uint16_t product_id, uint16_t vendor_id,
                       std::string dongle_serial, utils::Clock& clock)
    : VESKDevice(qyx::catalogue::kConnectionVorn, std::move(name), product_id, vendor_id, clock),
      controlDevice(std::move(control)),
      eventDevice(std::move(event)),
      controlReportID_(control_report_id),
      eventReportID_(event_report_id),
      reader_(std::move(reader)) {
  dongleSerialNumber_ = std::move(dongle_serial);
}

// Releasing reader_ may drop the last reference to the reader, which then stops its task.
VornDevice::~VornDevice() = default;

bool VornDevice::IsConnected() { return Usable(controlDevice); }

// Takes no lock itself. A caller pairing it with Read has to hold LockExchange across both, or use
// WriteAndRead.
qyx::Status VornDevice::Write(const Bytes& data) {
  if (!Usable(controlDevice)) {
    QLOG_ERROR("Control device not found");
    return NoDevice();
  }
  const bool framed = !IsNotVorn();
  // A framed command gives up one byte to the report id, so the 64th byte of a 64-byte command is
  // not sent.
  const size_t copied = framed ? kReportLength - 1 : kReportLength;
  // Longer commands are cut, but shorter ones are refused, because copy_n would read past their
  // end: 62 bytes fail when framed, 63 pass.
  if (data.size() < copied) {
    char text[96];
    std::snprintf(text, sizeof text, "command of %zu bytes, %zu needed", data.size(), copied);
    return qyx::Error{text};
  }
  Bytes report(kReportLength, 0);
  // Paired devices get their id from a one-byte field, so the mask loses nothing.
  if (framed) report[0] = static_cast<uint8_t>(controlReportID_ & 0xFF);
  std::copy_n(data.begin(), copied, report.begin() + (framed ? 1 : 0));
  LogDump("Write to %d:\n%s", GetProductID(), report);
  return controlDevice->Write(report);
}

qyx::Result<Bytes> VornDevice::Read(int length) {
  if (!Usable(controlDevice)) {
    QLOG_ERROR("Control device not found");
    return NoDevice();
  }
  auto read = controlDevice->ReadTimeout(1, length, kReadTimeoutMs);
  if (!read.ok()) return read;
  LogDump("Read from %d:\n%s", GetProductID(), *read);
  // Starting from 64 zero bytes lets callers index the reply without checking its size. A framed
  // 64-byte read fills 63 bytes and leaves the last at zero; a read of one byte or none yields all
  // zeros.
  Bytes reply(kReportLength, 0);
  if (read->size() > 1) {
    const size_t from = IsNotVorn() ? 0 : 1;
    const size_t n = std::min<size_t>(read->size() - from, kReportLength);
    std::copy_n(read->begin() + static_cast<std::ptrdiff_t>(from), n, reply.begin());
  }
  return reply;
}

// Lets a caller keep several Write and Read calls together as one exchange. WriteAndRead takes the
// same lock, so it must not be called while this one is held.
std::unique_lock<std::mutex> VornDevice::LockExchange() { return std::unique_lock<std::mutex>(VornExchangeLock()); }

// Must run under the exchange lock, otherwise it could swallow the reply to another device's
// command. It stops at the first read that returns an error, which includes finding nothing
// queued.
void VornDevice::DiscardPendingReplies() {
  if (!Usable(controlDevice)) return;
  for (int n = 0; n < kMaxDiscardedReplies; ++n) {
    auto stale = controlDevice->ReadTimeout(0, kReportLength, 0);  // never waits
    if (!stale.ok()) return;
    LogDump("Dropped a stale reply from %d:\n%s", GetProductID(), *stale);
  }
}

// Sends one command and reads until something other than a busy mark arrives. The lock is held
// throughout, so devices on other receivers wait as well.
qyx::Result<Bytes> VornDevice::WriteAndRead(const Bytes& data, int /*length: replies are whole reports*/) {
  std::unique_lock exchange = LockExchange();
  // A reply that came after its exchange gave up would otherwise answer this command.
  DiscardPendingReplies();
  if (auto written = Write(data); !written.ok()) return qyx::Error{written.error(), written.errorKind()};
  int busy = 0;
  // A busy mark does not resend the command; it only leads to another read. The tenth mark ends
  // the loop, and each read has its own 5000 ms limit.
  while (busy < kVornBusyReplies) {
    auto reply = Read(kReportLength);
    if (!reply.ok()) {
      QLOG_ERROR("Failed to read data: %s", reply.error().c_str());
      return reply;
    }
    if (IsBusyMark(*reply)) {
      ++busy;
      QLOG_ERROR("Failed to read data: 0xff 0xaa, count: %d", busy);
      continue;
    }
    // The echo of the command's first two bytes decides only whether a debug line is written: a
    // reply with other leading bytes is returned too.
    if (data.size() >= 2 && (*reply)[0] == data[0] && (*reply)[1] == data[1]) return reply;
    QLOG_DEBUG("Failed to read data");
    return reply;
  }
  // A device that only ever answers busy has failed the exchange.
  return qyx::Error{"0xff 0xaa replied 10 times", qyx::ErrorKind::kDevice};
}

void VornDevice::StartEventHandler(EventHandler handler) {
  QLOG_DEBUG("Start event handler for %d", static_cast<int>(GetProductID()));
  if (reader_) reader_->SetHandler(this, std::move(handler));
}

// Close may already have run; a second call finds empty handles and changes nothing.
VornHIDDevice::~VornHIDDevice() { Close(); }

// The devices share these handle objects, so after this they report themselves disconnected.
// closed_ is never cleared, so a closed transport cannot be opened again.
void VornHIDDevice::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (controlDevice) controlDevice->Close();
  if (eventDevice) eventDevice->Close();
  controlDevice.reset();
  eventDevice.reset();
}

std::vector<std::shared_ptr<DeviceInterface>> VornHIDDevice::GetDevices() {
  std::lock_guard lock(mutex_);
  // Returns a copy of the list, so the caller's devices stay alive even if a later Open clears
  // this one.
  return hid_.Devices;
}

// Opens both interfaces, then loads the devices by one of two routes: product 6789 becomes a
// single unframed device, while other products are asked for their pairing list.
qyx::Status VornHIDDevice::Open(uint16_t product_id, const std::string& serial_number) {
  const auto entry = qyx::catalogue::SupportedDevices().Get(product_id);
  {
    std::lock_guard lock(mutex_);
    hid_.VendorID = entry.value.VendorID;
    // Cleared up front, so a failed Open leaves no devices from an earlier one.
    hid_.Devices.clear();
  }
  const std::vector<hidapi::DeviceInfo> interfaces = hidapi::Enumerate(qyx::catalogue::kVendorID, product_id);
  for (const auto& info : interfaces) {
    QLOG_DEBUG("Enumerated Device Info: UsagePage=%#x VendorID=%#x ProductID=%#x Path=%s SerialNumber=%s",
               unsigned{info.UsagePage}, unsigned{info.VendorID}, unsigned{info.ProductID}, info.Path.c_str(),
               info.SerialNumber.c_str());
  }

  // Handles go to the transport as soon as they open, so Close releases them on every path.
  std::shared_ptr<hidapi::Device> control;
  std::shared_ptr<hidapi::Device> event;
  for (const hidapi::DeviceInfo& info : interfaces) {
    if (control && event) break;
    // An empty serial number accepts whichever receiver is enumerated first; otherwise both
    // interfaces must carry the requested one.
    if (!serial_number.empty() && info.SerialNumber != serial_number) continue;
    // Only the first interface of each usage page is taken; later ones with the same page are
    // skipped.
    const bool is_event = info.UsagePage == kVornEventPage && !event;
    const bool is_control = info.UsagePage == kVornControlPage && !control;
    if (!is_event && !is_control) continue;
    QLOG_DEBUG(is_event ? "Found event device: %s %s" : "Found control device: %s %s", serial_number.c_str(),
               info.SerialNumber.c_str());
    auto opened = hidapi::OpenPath(info.Path);
    if (!opened.ok()) {
      QLOG_DEBUG(is_event ? "Failed to open event device: %s %s" : "Failed to open control device: %s %s",
                 serial_number.c_str(), opened.error().c_str());
      return qyx::Error{opened.error()};
    }
    // The handle is stored under the same lock as the closed_ test, so Close either sees it and
    // closes it or has already set the flag.
    std::lock_guard lock(mutex_);
    // Closed while opening (a stop): what opens now is released at once, not kept past Close.
    if (closed_) {
      (*opened)->Close();
      return qyx::Error{kClosedWhileOpening, qyx::ErrorKind::kClosed};
    }
    (is_event ? event : control) = *opened;
    (is_event ? eventDevice : controlDevice) = *opened;
  }
  if (!control || !event) {
    QLOG_ERROR("Failed to open vorn device, UsagePageControl: %s, UsagePageEvent: %s", HandleText(control).c_str(),
               HandleText(event).c_str());
    return qyx::Error{kDeviceNotFound};
  }
  reader_ = std::make_shared<VornEventReader>(event);
  if (product_id == kSingleDeviceReceiverPid) {
    {
      std::lock_guard lock(mutex_);
      hid_.ProductID = product_id;
      hid_.SerialNumber = serial_number;
    }
    return loadSingleDevice(serial_number);
  }
  return loadPairedDevices();
}

// Copies the handle and releases mutex_ before the exchange, so Close can run while the reply is
// awaited. The reply keeps its report id, unlike one from VornDevice::Read.
qyx::Result<Bytes> VornHIDDevice::query(uint8_t command) {
  std::shared_ptr<hidapi::Device> control;
  {
    std::lock_guard lock(mutex_);
    control = controlDevice;
  }
  if (!control) return NoDevice();
  Bytes report(kReportLength, 0);
  report[0] = static_cast<uint8_t>(vornReportID);
  report[1] = command;
  // Asked under the receiver lock, so no device's exchange takes this reply or gives it theirs.
  std::lock_guard exchange(VornExchangeLock());
  if (auto written = control->Write(report); !written.ok()) {
    QLOG_ERROR("Failed to write vorn device: %s", written.error().c_str());
    return qyx::Error{written.error(), written.errorKind()};
  }
  auto reply = control->ReadTimeout(0, kReportLength, kReadTimeoutMs);
  if (!reply.ok()) QLOG_ERROR("Failed to read device: %s", reply.error().c_str());
  return reply;
}

// Both receiver queries finish before any device is created, so a failure in either leaves no
// half-built list.
qyx::Status VornHIDDevice::loadPairedDevices() {
  auto list_reply = query(kPairingListQuery);
  if (!list_reply.ok()) return qyx::Error{list_reply.error()};
  auto paired = DecodePairedDevices(*list_reply);
  if (!paired.ok()) {
    QLOG_ERROR("Failed to parse device binary: %s", paired.error().c_str());
    return qyx::Error{paired.error()};
  }
  auto serial_reply = query(kReceiverSerialQuery);
  if (!serial_reply.ok()) return qyx::Error{serial_reply.error()};
  auto dongle_serial = DecodeReceiverSerial(*serial_reply);
  if (!dongle_serial.ok()) {
    QLOG_ERROR("Failed to read device: %s", dongle_serial.error().c_str());
    return qyx::Error{dongle_serial.error()};
  }

  std::shared_ptr<hidapi::Device> control;
  std::shared_ptr<hidapi::Device> event;
  uint16_t vendor_id = 0;
  {
    std::lock_guard lock(mutex_);
    control = controlDevice;
    event = eventDevice;
    vendor_id = hid_.VendorID;
  }
  std::vector<std::shared_ptr<DeviceInterface>> created;
  for (const pairedDevice& slot : paired->DeviceList) {
    const auto entry = qyx::catalogue::SupportedDevices().Get(slot.ProductID);
    // A list with one known product and one unknown still succeeds with a single device; only when
    // neither is known does the load fail.
    if (!entry.found) continue;  // an empty slot, or a product this service does not know
    auto device = std::make_shared<VornDevice>(control, event, reader_, slot.ControlReportID, slot.EventReportID,
                                               entry.value.Name, slot.ProductID, vendor_id, *dongle_serial, clock_);
    // Registered before the handler exists, so the reader counts this device as one it must still
    // wait for.
    reader_->Add(device);
    device->SetWithBooster(device->checkBoosterConnectionState());
    device->RefreshSerialNumber();
    created.push_back(std::move(device));
  }
  if (created.empty()) {
    QLOG_ERROR("Supported connected device length is 0");
    return qyx::Error{kDeviceNotFound};
  }
  // Locked only now that the device exchanges are over. The list is published whole, so GetDevices
  // never sees a device still being set up.
  std::lock_guard lock(mutex_);
  hid_.Devices = std::move(created);
  return qyx::Status::Ok();
}

qyx::Status VornHIDDevice::loadSingleDevice(const std::string& serial_number) {
  std::shared_ptr<hidapi::Device> control;
  std::shared_ptr<hidapi::Device> event;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  {
    std::lock_guard lock(mutex_);
    control = controlDevice;
    event = eventDevice;
    vendor_id = hid_.VendorID;
    product_id = hid_.ProductID;
  }
  const auto entry = qyx::catalogue::SupportedDevices().Get(product_id);
  // The two zero report ids are placeholders that are never consulted, because an unframed device
  // neither prefixes commands nor matches reports by id. The serial number given to Open also
  // serves as the dongle's.
  auto device = std::make_shared<VornDevice>(control, event, reader_, 0, 0, entry.value.Name, product_id, vendor_id,
                                             serial_number, clock_);
  device->SetSerialNumber(serial_number);
  // Marked before its first exchange: this receiver speaks unframed, the booster query included.
  device->MarkSingleDevice();
  reader_->Add(device);
  device->SetWithBooster(device->checkBoosterConnectionState());
  device->RefreshSerialNumber();
  std::lock_guard lock(mutex_);
  hid_.Devices = {std::move(device)};
  return qyx::Status::Ok();
}

}  // namespace qyx::service
