#include "qyx-service/internal/pkg/hidapi/hid_access.h"

#include <cstdio>
#include <mutex>

#include "qyx/utf8.h"

namespace qyx::hidapi {
namespace {

std::atomic<const platform::hid::HidApi*> g_api{nullptr};

// How long one wait of a blocking Read lasts with a table whose reads cannot be woken: the reader
// looks at its stop flag this often. With a wake entry a Read waits without time-out.
constexpr int kReadPollMs = 250;
constexpr size_t kStringBufferSize = 128;

qyx::Error PlainError(std::string text, qyx::ErrorKind kind = qyx::ErrorKind::kOther) {
  return qyx::Error{std::move(text), kind};
}

qyx::Error ClosedError(const char* name, const char* why) {
  return PlainError(Error{name, why, -1}.Message(), qyx::ErrorKind::kClosed);
}

}  // namespace

const platform::hid::HidApi& Api() {
  const platform::hid::HidApi* api = g_api.load();
  return api != nullptr ? *api : platform::hid::RealHidApi();
}

void UseApi(const platform::hid::HidApi& api) { g_api.store(&api); }

bool ApiSelected() { return g_api.load() != nullptr; }

std::string Error::Message() const {
  char head[160];
  std::snprintf(head, sizeof head, "%s() returned %d", FunctionName.c_str(), ReturnCode);
  if (ErrorString.empty()) return head;
  return std::string(head) + ": " + ErrorString;
}

qyx::Status Init() {
  const int rc = Api().init();
  if (rc != 0) return PlainError(Error{"hid_init", "", rc}.Message());
  return qyx::Status::Ok();
}

std::vector<DeviceInfo> Enumerate(uint16_t vendor_id, uint16_t product_id) {
  const platform::hid::HidApi& api = Api();
  std::vector<DeviceInfo> out;
  hid_device_info* list = api.enumerate(vendor_id, product_id);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    DeviceInfo info;
    info.Path = d->path != nullptr ? d->path : "";
    info.VendorID = d->vendor_id;
    info.ProductID = d->product_id;
    info.SerialNumber = WideToUtf8(d->serial_number).value_or("");
    info.ReleaseNumber = d->release_number;
    info.Manufacturer = WideToUtf8(d->manufacturer_string).value_or("");
    info.Product = WideToUtf8(d->product_string).value_or("");
    info.UsagePage = d->usage_page;
    info.Usage = d->usage;
    info.InterfaceNumber = d->interface_number;
    info.BusType = static_cast<int>(d->bus_type);
    out.push_back(std::move(info));
  }
  if (list != nullptr) api.free_enumeration(list);
  return out;
}

qyx::Result<std::shared_ptr<Device>> OpenPath(const std::string& path) {
  const platform::hid::HidApi& api = Api();
  hid_device* handle = api.open_path(path.c_str());
  if (handle == nullptr) return PlainError("hid_open_path() returned NULL");
  return std::make_shared<Device>(handle, api);
}

Device::Device(hid_device* handle, const platform::hid::HidApi& api) : api_(api), handle_(handle) {}

Device::~Device() { Close(); }

void Device::Wake() {
  if (api_.wake == nullptr) return;
  std::shared_lock lock(handle_mutex_);
  if (handle_ != nullptr) api_.wake(handle_);
}

void Device::Close() {
  closing_.store(true);
  // A read blocked without time-out holds the handle shared: it must end before the handle goes.
  Wake();
  std::unique_lock lock(handle_mutex_);
  if (handle_ != nullptr) {
    api_.close(handle_);
    handle_ = nullptr;
  }
}

std::string Device::errorStringLocked() {
  const wchar_t* text = api_.error(handle_);
  if (text == nullptr) return "";
  return WideToUtf8(text).value_or("?");
}

Error Device::deviceError(const char* name, int code) { return Error{name, errorStringLocked(), code}; }

std::string Device::ErrorString() {
  std::shared_lock lock(handle_mutex_);
  if (handle_ == nullptr) return "";
  return errorStringLocked();
}

qyx::Status Device::Write(const Bytes& data) {
  std::shared_lock lock(handle_mutex_);
  if (handle_ == nullptr) return ClosedError("hid_write", "device closed");
  const Bytes buffer(data);  // hidapi gets a buffer of exactly the data's length
  const int n = api_.write(handle_, buffer.data(), buffer.size());
  if (n < 0) return PlainError(deviceError("hid_write", n).Message(), qyx::ErrorKind::kDevice);
  if (static_cast<size_t>(n) != buffer.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "hid_write() only wrote %d of %zu bytes", n, buffer.size());
    return PlainError(text, qyx::ErrorKind::kDevice);
  }
  return qyx::Status::Ok();
}

qyx::Result<Bytes> Device::readOnce(uint8_t report_id, int length, int milliseconds, const char* name) {
  std::shared_lock lock(handle_mutex_);
  if (handle_ == nullptr) return ClosedError(name, "device closed");
  Bytes buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1, 0);
  buffer[0] = report_id;
  const int n = api_.read_timeout(handle_, buffer.data(), buffer.size(), milliseconds);
  if (n < 0) return PlainError(deviceError(name, n).Message(), qyx::ErrorKind::kDevice);
  // A Close woke the wait: the device is closed, not silent.
  if (n == 0 && closing_.load()) return ClosedError(name, "device closed");
  if (n == 0) return PlainError(std::string(name) + "() read 0 bytes", qyx::ErrorKind::kTimeout);
  buffer.resize(static_cast<size_t>(n) < buffer.size() ? static_cast<size_t>(n) : buffer.size());
  return buffer;
}

qyx::Result<Bytes> Device::Read(uint8_t report_id, int length, std::stop_token stop) {
  // The read waits until a report comes or a stop or Close wakes it; a table that cannot wake a
  // read gets short reads instead, and the loop notices Close and the stop between them.
  const int wait = api_.wake != nullptr ? -1 : kReadPollMs;
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  for (;;) {
    if (closing_.load()) return ClosedError("hid_read", "device closed");
    if (stop.stop_requested()) return ClosedError("hid_read", "read stopped");
    auto result = readOnce(report_id, length, wait, "hid_read");
    if (result.ok()) return result;
    if (result.errorKind() != qyx::ErrorKind::kTimeout) return result;
  }
}

qyx::Result<Bytes> Device::ReadTimeout(uint8_t report_id, int length, int milliseconds) {
  return readOnce(report_id, length, milliseconds, "hid_read_timeout");
}

qyx::Result<std::string> Device::stringQuery(StringQuery query, const char* name) {
  std::shared_lock lock(handle_mutex_);
  if (handle_ == nullptr) return ClosedError(name, "device closed");
  wchar_t buffer[kStringBufferSize] = {};
  const int rc = query(handle_, buffer, kStringBufferSize);
  if (rc != 0) return PlainError(deviceError(name, rc).Message(), qyx::ErrorKind::kDevice);
  buffer[kStringBufferSize - 1] = L'\0';
  return WideToUtf8(buffer).value_or("");
}

qyx::Result<std::string> Device::GetManufacturerString() {
  return stringQuery(api_.get_manufacturer_string, "hid_get_manufacturer_string");
}
qyx::Result<std::string> Device::GetProductString() {
  return stringQuery(api_.get_product_string, "hid_get_product_string");
}
qyx::Result<std::string> Device::GetSerialNumberString() {
  return stringQuery(api_.get_serial_number_string, "hid_get_serial_number_string");
}

std::string Device::String() {
  std::string out;
  auto add = [&out](const char* label, const qyx::Result<std::string>& value) {
    if (!value.ok()) return;
    if (!out.empty()) out += "\n";
    out += label;
    out += value.value();
  };
  add("manufacturer: ", GetManufacturerString());
  add("product: ", GetProductString());
  add("serial number: ", GetSerialNumberString());
  return out;
}

}  // namespace qyx::hidapi
