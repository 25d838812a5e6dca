// The archive's exports: configuration keys, the cross-process lock and the device lists.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libqyx/archive_internal.h"
#include "libqyx/config_watch.h"
#include "libqyx/libqyx.h"
#include "platform/notify/notification_names.h"
#include "qyx/config.h"
#include "qyx/format.h"
#include "qyx/logger.h"
#include "qyx/records.h"

int QYX_SERVICE_PORT = qyx::config::kDefaultServicePort;

namespace libqyx {
namespace {

constexpr const char* kConfigChanged = platform::notify::names::eventConfigChanged.data();
// The cross-process lock is this key of the configuration file: the holder's process id, or 0 when
// free.
constexpr const char* kLockKey = "process_id";

// Guards the configuration store: a re-read and the reads that follow it form one step.
std::mutex& StoreMutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Leaked on purpose: the watch task may run until the process ends, so nothing it touches is
// destroyed by static destruction; StopWatch ends it first.
ConfigWatch& Watch() {
  static auto* watch = new ConfigWatch();
  return *watch;
}

// tolower is undefined for negative values, so each char is taken as unsigned.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Allocated with malloc because the C callers release it with free; null when memory runs out.
char* NewText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// 0 means free. 42, 42.0 and "42" all give 42, while a missing key, null or "abc" gives 0. Text
// has to be understood because SetConfig stores every value as a string.
int64_t LockHolder(const nlohmann::json& config) {
  auto it = config.find(kLockKey);
  if (it == config.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// Check and set of the lock key as one step of the store's locked read-modify-write of the file,
// so two processes can never both take the lock and no process answers from a stale view.
// Returns the holder after the step (the new holder when taken, -1 when held by another) or an error.
qyx::Result<int64_t> UpdateLock(bool take) {
  int64_t next = 0;
  auto st = qyx::config::Update([take, &next](nlohmann::json& config) -> qyx::Status {
    int64_t holder = LockHolder(config);
    if (take && holder != 0) {
      next = -1;
      // Returning an error makes Update skip the write, so the other holder's id stays in the
      // file.
      return qyx::Error{"held"};  // nothing to write
    }
    next = take ? ::getpid() : 0;
    config[kLockKey] = next;
    return {};
  });
  // Must come before the check of st, or a held lock would be reported as a failure. With holder
  // 4711, taking gives -1; with holder 0 and process id 5000, the file gets 5000 and so does the
  // caller.
  if (next == -1) return qyx::Result<int64_t>(-1);
  if (!st) return qyx::Error{st.error()};
  return next;
}

// libcurl hands over the body in pieces without a terminator and aborts the transfer unless the
// full byte count is returned.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Only transport failures become errors; a reply with an HTTP status such as 404 still returns its
// body.
qyx::Result<std::string> DoGet(const std::string& base, const std::string& path,
                               const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& query) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return qyx::Error{"cannot create HTTP client"};
  std::string url = base + path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    std::unique_ptr<char, decltype(&curl_free)> ek(curl_easy_escape(curl.get(), k.c_str(), 0), &curl_free);
    std::unique_ptr<char, decltype(&curl_free)> ev(curl_easy_escape(curl.get(), v.c_str(), 0), &curl_free);
    // The first pair follows '?' and later ones '&': a=1 and b=2 give ?a=1&b=2, in the map's key
    // order.
    url += sep + std::string(ek.get()) + "=" + ev.get();
    sep = '&';
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    if (Lower(k) == "content-type") has_type = true;
    // Append returns the head of the same list, so the old pointer is released first; otherwise
    // reset would free nodes still in use.
    list.reset(curl_slist_append(list.release(), (k + ": " + v).c_str()));
  }
  if (!has_type) list.reset(curl_slist_append(list.release(), "Content-Type: application/json"));
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the list, so the list must outlive the perform
  // call.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  // Limits the whole transfer to five seconds, since the caller blocks until it ends.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // Without this, libcurl may use signals for timeouts, which is unsuitable in a multithreaded
  // host process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The asterisk turns proxies off for every host, including those set in environment variables.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // The device service listens on 127.0.0.1 only.
  curl_easy_setopt(curl.get(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return qyx::Error{std::string("Get \"") + url + "\": " + curl_easy_strerror(rc)};
  return body;
}

// Each text except the struct's order is a printf format taking one string, so LogDebug must get
// exactly one char pointer with it.
struct ListLines {
  const char* request_error;
  const char* body;
  const char* decode_error;
  const char* marshal_body;
  const char* marshal_error;
};

constexpr ListLines kUsbLines{"GetUsbDevices Request error: %s", "GetUsbDevices Request body: %s",
                              "GetUsbDevices: %s", "GetUsbDevices Marshal body: %s",
                              "GetUsbDevices Marshal error: %s"};
constexpr ListLines kBtLines{"GetBluetoothDevices Request error: %s", "GetBluetoothDevices Request body: %s",
                             "GetBluetoothDevices: %s", "GetBluetoothDevices Marshal body: %s",
                             "GetBluetoothDevices Marshal error: %s"};

// Every failure is logged or silently turned into "[]", so callers get valid JSON unless memory
// runs out.
char* DeviceList(ListKind kind) {
  const ListLines& lines = kind == ListKind::kUsb ? kUsbLines : kBtLines;
  std::optional<nlohmann::json> value;
  {
    // The lock covers only the re-read and the port lookup; holding it during the request could
    // block other configuration calls for seconds.
    std::lock_guard<std::mutex> lock(StoreMutex());
    if (!qyx::config::ReRead()) return NewText("[]");
    value = qyx::config::Get(qyx::config::kPortKey);
  }
  // Only a whole number 1..65535 names a port; anything else would change where we connect.
  auto port = qyx::config::ParsePort(value ? *value : nlohmann::json());
  if (!port) {
    LogDebug(lines.request_error, port.error().c_str());
    return NewText("[]");
  }
  auto body = DoGet("http://localhost:" + std::to_string(*port), "/device/list", {}, {});
  if (!body) {
    LogDebug(lines.request_error, body.error().c_str());
    return NewText("[]");
  }
  if (kind == ListKind::kUsb) LogDebug(lines.body, body->c_str());
  auto list = FilterDeviceList(*body, kind);
  if (!list) {
    LogDebug(lines.decode_error, list.error().c_str());
    return NewText("[]");
  }
  // The Bluetooth body is logged only after it decodes, the USB body before, so a bad Bluetooth
  // reply leaves just the decode error.
  if (kind == ListKind::kBluetooth) LogDebug(lines.body, body->c_str());
  LogDebug(lines.marshal_body, list->c_str());
  return NewText(*list);
}

}  // namespace

void LogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = qyx::FormatV(format, args);
  va_end(args);
  // The add-on never sets the logger up, so lines stay JSON objects on standard error.
  qyx::log::Write(qyx::log::Level::Debug, __FILE__, __LINE__, message);
}

qyx::Result<std::string> FilterDeviceList(std::string_view body, ListKind kind) {
  auto devices = qyx::records::ReadDeviceList(body);
  if (!devices) return qyx::Error{devices.error()};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) {
    bool bluetooth = Lower(d.BusType) == "bluetooth";
    // Whatever is not Bluetooth counts as USB, including an empty bus type.
    if (bluetooth != (kind == ListKind::kBluetooth)) continue;
    char vidpid[16];
    // Four upper-case hex digits each, zero-padded: 0x1A2B and 0x3C give "1A2B003C".
    std::snprintf(vidpid, sizeof vidpid, "%04X%04X", d.VID, d.PID);
    nlohmann::ordered_json rec;
    rec["vidpid"] = vidpid;
    if (!d.DongleSN.empty()) rec["dongleSN"] = d.DongleSN;
    rec["deviceSN"] = d.SerialNumber;
    out.push_back(std::move(rec));
  }
  // Invalid UTF-8 in a serial number is replaced; the default handler would throw here.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

platform::notify::LocalCenter& ProcessLocalCenter() {
  static auto* centre = new platform::notify::LocalCenter();
  return *centre;
}

void postLocalNotification(const std::string& name, const std::string& message) {
  // A failed post is only logged; the caller is not told.
  if (auto st = ProcessLocalCenter().post(name, {{"message", message}}); !st) {
    LogDebug("postLocalNotification %s: %s", name.c_str(), st.error().c_str());
  }
}

void StopWatch() { Watch().Stop(); }

}  // namespace libqyx

using libqyx::LogDebug;

// The bodies of the exports; archive_exports.cpp puts each behind the boundary guard.
namespace libqyx::unguarded {

void Init(void) {
  // Done before the watch starts, because libcurl's global set-up should not race with other
  // threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A host process never ends because of config.json: the store keeps its defaults in memory.
  if (auto st = qyx::config::InitConfig(); !st) {
    QLOG_ERROR("Failed to read config: %s", st.error().c_str());
  }
  std::string path = qyx::config::ConfigFilePath();
  if (path.empty()) {
    LogDebug("Config watch not started: no config file path");
    return;
  }
  auto started = libqyx::Watch().Start(path, [](const std::string& changed) {
    {
      // The lock must end before the notification is posted: the observer check_config calls
      // GetConfig, which takes this same non-recursive mutex and could otherwise deadlock.
      std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
      (void)qyx::config::ReRead();  // a failed re-read keeps the previous values
    }
    std::string line = "Config file changed: " + changed + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    libqyx::postLocalNotification(libqyx::kConfigChanged, "");
  });
  if (!started) LogDebug("Config watch not started: %s", started.error().c_str());
}

unsigned int GetQyxServicePort(void) {
  uint64_t port = 0;
  {
    std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
    // 0 tells the caller that the configuration could not be read.
    if (!qyx::config::ReRead()) return 0;
    port = qyx::config::GetUint(qyx::config::kPortKey);
  }
  LogDebug("GetQyxServicePort: %d", static_cast<int>(port));
  return static_cast<unsigned int>(port);
}

// Null means that the re-read or the allocation failed, which ReadKey uses to tell an unreadable
// file from an empty value. Keys are lower-cased here and in SetConfig, so case does not matter.
char* GetConfig(const char* key) {
  std::string value;
  {
    std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
    if (!qyx::config::ReRead()) return nullptr;
    value = qyx::config::GetString(libqyx::Lower(key == nullptr ? "" : key));
  }
  return libqyx::NewText(value);
}

int SetConfig(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
  qyx::config::Set(libqyx::Lower(key == nullptr ? "" : key), std::string(value == nullptr ? "" : value));
  // Set changes the store in memory and Write saves it; -1 reports that saving failed.
  return qyx::config::Write() ? 0 : -1;
}

// The name is ignored, so there is one lock for all callers. It is not re-entrant: a second call
// from the holding process also gets -1.
int MutexLock(const char* /*name*/) {
  std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
  auto holder = libqyx::UpdateLock(true);
  if (!holder) {
    LogDebug("MutexLock: %s", holder.error().c_str());
    return -1;
  }
  // Held by someone is an expected answer and is not logged, unlike the error above, though both
  // return -1.
  if (*holder == -1) return -1;
  LogDebug("MutexLock: %d", static_cast<int>(*holder));
  return static_cast<int>(*holder);
}

int MutexUnlock(int /*handle*/) {
  std::lock_guard<std::mutex> lock(libqyx::StoreMutex());
  if (auto st = libqyx::UpdateLock(false); !st) LogDebug("MutexUnlock: %s", st.error().c_str());
  // The result is 0 even if the file could not be updated; the log is the only sign of that.
  return 0;
}

char* GetUsbDevices(void) { return libqyx::DeviceList(libqyx::ListKind::kUsb); }

char* GetBluetoothDevices(void) { return libqyx::DeviceList(libqyx::ListKind::kBluetooth); }

}  // namespace libqyx::unguarded
