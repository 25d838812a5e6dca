#include "qyx-service/service/usb.h"

#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx-service/utils/hexdump.h"

namespace qyx::service {
namespace {

constexpr int kEventReportLength = 21;
constexpr int kReplyLength = 64;
// A control interface that keeps delivering is not drained for ever: the exchange goes on.
constexpr int kMaxDiscardedReplies = 64;
constexpr char kDeviceNotFound[] = "device not found";
constexpr char kClosedWhileOpening[] = "closed while opening";

struct InterfacePages {
  const char* kind;
  uint16_t event_page;
  uint16_t control_page;
};
constexpr InterfacePages kInterfacePages[] = {
    {qyx::catalogue::kKindMouse, 0xFFC1, 0xFF01},
    {qyx::catalogue::kKindKeyboard, 0xFFC0, 0xFF00},
};

// The exchange lines carry a hex dump: formatted only when debug lines are written.
void LogDump(const char* format, uint16_t product_id, const Bytes& data) {
  if (utils::DebugLogEnabled()) QLOG_DEBUG(format, static_cast<int>(product_id), utils::HexDumpText(data).c_str());
}

qyx::Error NoDevice() { return qyx::Error{kDeviceNotFound, qyx::ErrorKind::kClosed}; }

bool Usable(const std::shared_ptr<hidapi::Device>& device) { return device && !device->Closed(); }

}  // namespace

const std::map<uint16_t, int>& commandReadTimeouts() {
  static const std::map<uint16_t, int> timeouts{
      {0x5135, 15000},  // mouse calibration takes its time
  };
  return timeouts;
}

int ReadTimeoutFor(const Bytes& command) {
  if (command.size() < 2) return kDefaultReadTimeoutMs;
  const auto key = static_cast<uint16_t>(command[0] << 8 | command[1]);
  const auto it = commandReadTimeouts().find(key);
  return it != commandReadTimeouts().end() ? it->second : kDefaultReadTimeoutMs;
}

std::shared_ptr<std::mutex> USBExchangeLock(const std::string& control_path) {
  static std::mutex table_mutex;  // guards table
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = table[control_path];
  auto shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<std::mutex>();
    slot = shared;
  }
  return shared;
}

USBDevice::USBDevice(std::shared_ptr<hidapi::Device> control, std::shared_ptr<hidapi::Device> event,
                     std::shared_ptr<std::mutex> exchange_lock, ConnectionType connection_type, std::string name,
                     uint16_t product_id, uint16_t vendor_id, utils::Clock& clock)
    : VESKDevice(std::move(connection_type), std::move(name), product_id, vendor_id, clock),
      controlDevice(std::move(control)),
      eventDevice(std::move(event)),
      exchange_lock_(std::move(exchange_lock)) {}

USBDevice::~USBDevice() {
  std::unique_ptr<utils::Task> reader;
  {
    std::lock_guard lock(reader_mutex_);
    reader = std::move(reader_);
  }
  // The last owner may hold the registry lock while the reader's handler waits for it.
  utils::StopAndJoinLater(std::move(reader));
}

bool USBDevice::IsConnected() { return Usable(controlDevice); }

qyx::Status USBDevice::Write(const Bytes& data) {
  if (!Usable(controlDevice)) return NoDevice();
  LogDump("Write to %d:\n%s", GetProductID(), data);
  return controlDevice->Write(data);
}

qyx::Result<Bytes> USBDevice::Read(int length) {
  if (!Usable(controlDevice)) return NoDevice();
  auto reply = controlDevice->ReadTimeout(0, length, kDefaultReadTimeoutMs);
  if (reply.ok()) LogDump("Read from %d:\n%s", GetProductID(), *reply);
  return reply;
}

std::unique_lock<std::mutex> USBDevice::LockExchange() { return std::unique_lock<std::mutex>(*exchange_lock_); }

void USBDevice::DiscardPendingReplies() {
  if (!Usable(controlDevice)) return;
  for (int n = 0; n < kMaxDiscardedReplies; ++n) {
    auto stale = controlDevice->ReadTimeout(0, kReplyLength, 0);  // never waits
    if (!stale.ok()) return;  // nothing waiting (or the device failed: the write will tell)
    LogDump("Dropped a stale reply from %d:\n%s", GetProductID(), *stale);
  }
}

qyx::Result<Bytes> USBDevice::WriteAndRead(const Bytes& data, int length) {
  std::unique_lock exchange = LockExchange();
  DiscardPendingReplies();
  if (auto written = Write(data); !written.ok()) return qyx::Error{written.error(), written.errorKind()};
  auto reply = controlDevice->ReadTimeout(0, length, ReadTimeoutFor(data));
  if (reply.ok()) LogDump("Read from %d:\n%s", GetProductID(), *reply);
  return reply;
}

void USBDevice::StartEventHandler(EventHandler handler) {
  std::weak_ptr<USBDevice> weak = weak_from_this();
  std::shared_ptr<hidapi::Device> event = eventDevice;
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  auto task = utils::RunTaskSafe("usb-reader", [weak, event, handler, replaced](std::stop_token stop) {
    for (;;) {
      auto report = event ? event->Read(0, kEventReportLength, stop)
                          : qyx::Result<Bytes>(NoDevice());
      if (!report.ok()) {
        // A closed or unplugged device is a read failure, logged once even when the device is
        // released right after its Close; only a reader that a newer one replaced leaves quietly.
        if (!replaced->load()) QLOG_ERROR("Failed to read event: %s", report.error().c_str());
        return;
      }
      if (stop.stop_requested()) return;  // the device is going away: the report goes nowhere
      KeyEventData data;
      {
        // Not held across the handler, so the device can go while a handler call runs.
        const std::shared_ptr<USBDevice> self = weak.lock();
        if (!self) return;
        if (self->CurrentSerialNumber().empty()) self->RefreshSerialNumber();
        data.ProductID = self->GetProductID();
        data.SerialNumber = self->CurrentSerialNumber();
      }
      if (!report->empty()) data.Data.assign(report->begin() + 1, report->end());
      data.DongleSN = "";
      data.IsVornDongle = false;
      if (handler) handler(data);
    }
  });
  std::unique_ptr<utils::Task> previous;
  {
    std::lock_guard lock(reader_mutex_);
    if (reader_replaced_) reader_replaced_->store(true);
    reader_replaced_ = std::move(replaced);
    previous = std::exchange(reader_, std::move(task));
  }
  utils::StopAndJoinLater(std::move(previous));
}

USBHIDDevice::~USBHIDDevice() { Close(); }

void USBHIDDevice::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (controlDevice) controlDevice->Close();
  if (eventDevice) eventDevice->Close();
  controlDevice.reset();
  eventDevice.reset();
}

std::vector<std::shared_ptr<DeviceInterface>> USBHIDDevice::GetDevices() {
  std::lock_guard lock(mutex_);
  return hid_.Devices;
}

qyx::Status USBHIDDevice::Open(uint16_t product_id, const std::string& serial_number) {
  const auto entry = qyx::catalogue::SupportedDevices().Get(product_id);
  {
    std::lock_guard lock(mutex_);
    hid_.VendorID = entry.value.VendorID;
    hid_.ProductID = product_id;
  }

  const std::vector<hidapi::DeviceInfo> interfaces = hidapi::Enumerate(qyx::catalogue::kVendorID, product_id);

  const auto kind = qyx::catalogue::DeviceKindList().Get(product_id);
  const InterfacePages* pages = nullptr;
  for (const auto& row : kInterfacePages) {
    if (kind.found && kind.value == row.kind) pages = &row;
  }
  if (pages == nullptr) {
    QLOG_ERROR("Device type not supported: %d", static_cast<int>(product_id));
    return qyx::Error{kDeviceNotFound};
  }

  // Handles go to the transport as soon as they open, so Close releases them on every path.
  std::shared_ptr<hidapi::Device> control;
  std::shared_ptr<hidapi::Device> event;
  std::string control_path;
  for (const hidapi::DeviceInfo& info : interfaces) {
    if (control && event) break;
    if (!serial_number.empty() && info.SerialNumber != serial_number) continue;
    if (info.Usage != 1) continue;
    const bool is_event = info.UsagePage == pages->event_page && !event;
    const bool is_control = info.UsagePage == pages->control_page && !control;
    if (!is_event && !is_control) continue;
    auto opened = hidapi::OpenPath(info.Path);
    if (!opened.ok()) {
      QLOG_DEBUG(is_event ? "Failed to open event device: %s %s" : "Failed to open control device: %s %s",
                 serial_number.c_str(), opened.error().c_str());
      return qyx::Error{opened.error()};
    }
    if (is_control) control_path = info.Path;
    std::lock_guard lock(mutex_);
    // Closed while opening (a stop): what opens now is released at once, not kept past Close.
    if (closed_) {
      (*opened)->Close();
      return qyx::Error{kClosedWhileOpening, qyx::ErrorKind::kClosed};
    }
    (is_event ? event : control) = *opened;
    (is_event ? eventDevice : controlDevice) = *opened;
  }
  if (!control || !event) return qyx::Error{kDeviceNotFound};

  // A 2.4 GHz dongle product reports its catalogue type, so lists and pictures can tell it apart.
  ConnectionType connection = entry.found && !entry.value.ConnectionType.empty()
                                  ? entry.value.ConnectionType
                                  : ConnectionType(qyx::catalogue::kConnectionUSB);
  auto device = std::make_shared<USBDevice>(control, event, USBExchangeLock(control_path), connection,
                                            entry.value.Name, product_id, entry.value.VendorID, clock_);
  device->SetWithBooster(device->checkBoosterConnectionState());
  device->RefreshSerialNumber();
  std::lock_guard lock(mutex_);
  hid_.Devices.push_back(device);
  return qyx::Status::Ok();
}

}  // namespace qyx::service
