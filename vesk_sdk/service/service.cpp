#include "service/service.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "qyx/config.h"
#include "qyx/file_read.h"
#include "qyx/logger.h"
#include "qyx/net.h"

namespace vesk::service {
namespace {

using nlohmann::json;
using qyx::records::CommandReq;
using qyx::records::CommandResp;
using qyx::records::HWInfoEventReq;
using qyx::records::KeyEventCommandReq;
using qyx::records::KeyEventProfileReq;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value for key: an exact key first, else one that differs only in letter case.
const json* Lookup(const json& object, std::string_view key) {
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::vector<Device> ListOfType(std::string_view device_type) {
  std::vector<Device> out;
  for (auto& d : fetchDeviceList()) {
    if (d.DeviceType == device_type) out.push_back(std::move(d));
  }
  return out;
}

qyx::Result<std::string> Post(std::string_view path, std::string_view body) {
  return qyx::net::DoPost(getBaseURL(), path, {}, {}, body);
}

qyx::Status SendHWInfoEventReq(const char* name, std::string_view path, std::string_view product_id,
                               std::string_view serial_number,
                               const std::vector<qyx::records::HWInfoEvent>& events,
                               int64_t duration, bool log_body) {
  HWInfoEventReq req{std::string(product_id), std::string(serial_number), events, duration};
  std::string body = req.ToJson();
  if (log_body) QLOG_DEBUG("%s: %s", name, body.c_str());
  auto r = Post(path, body);
  if (!r.ok()) {
    QLOG_ERROR("%s response error: %s", name, r.error().c_str());
    return qyx::Error{r.error()};
  }
  return {};
}

// What tells one content of config.json from the next without reading it: every writer of the
// suite replaces the file by a rename (a new inode), and any write moves the size or the
// modification time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A file written this recently may be written again within the same tick of the file system's
// clock, with the same size and (inodes are reused) the same inode: its stamp is not trusted yet.
constexpr auto kSettledAfter = std::chrono::milliseconds(100);

bool Settled(const struct stat& st) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified > kSettledAfter;
}

// The port of the last read, kept while the file keeps its stamp.
struct PortCache {
  std::mutex mutex;  // guards the members below
  std::string path;
  std::optional<FileStamp> stamp;
  uint64_t port = 0;
};

PortCache& ThePortCache() {
  static PortCache cache;
  return cache;
}

uint64_t PortIn(const json& config) {
  const json* v = Lookup(config, qyx::config::kPortKey);
  if (!v) return 0;
  auto port = qyx::config::ParsePort(*v);
  return port.ok() ? *port : 0;
}

// The port as the file holds it now, read again only when the file changed (one stat a call
// otherwise). The store is not asked: a default this program filled in would stay in force there
// and hide the port the device service wrote later.
std::optional<uint64_t> ReadPortFromFile() {
  const std::string path = qyx::config::ConfigFilePath();
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  PortCache& cache = ThePortCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.stamp == stamp && cache.path == path) return cache.port;
  }
  // Non-blocking and regular files only: a FIFO in the file's place must not hang every command.
  auto text = qyx::ReadRegularFile(path, qyx::config::kMaxFileBytes);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const uint64_t port = PortIn(j);
  // The stamp was taken before the read: a change in between shows as a new stamp next time.
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.path = path;
  cache.stamp = Settled(st) ? std::optional<FileStamp>(stamp) : std::nullopt;
  cache.port = port;
  return port;
}

}  // namespace

std::string getBaseURL() {
  // The device service writes the port it finally listens on; follow it on every request.
  // When the file cannot be read the port read before stays in force.
  constexpr int64_t kNothingRead = -1;
  static std::atomic<int64_t> last_port{kNothingRead};
  uint64_t port = 0;
  if (auto read = ReadPortFromFile()) {
    port = *read;
    last_port.store(port > 65535 ? 0 : static_cast<int64_t>(port));
  } else if (int64_t last = last_port.load(); last != kNothingRead) {
    port = static_cast<uint64_t>(last);
  } else {
    // Nothing read here yet: the port this library read at load stays in force.
    port = qyx::config::GetUint(qyx::config::kPortKey);
  }
  if (port == 0 || port > 65535) port = qyx::config::kDefaultServicePort;
  return "http://127.0.0.1:" + std::to_string(port);
}

qyx::Result<std::vector<Device>> ParseDeviceList(std::string_view body) {
  auto entries = qyx::records::ReadDeviceList(body);
  if (!entries.ok()) return qyx::Error{entries.error()};
  std::vector<Device> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    out.push_back(Device{e.PID, e.VID, std::move(e.Name), std::move(e.SerialNumber), std::move(e.DongleSN),
                         std::move(e.BusType), std::move(e.DeviceType), e.WithBooster});
  }
  return out;
}

std::vector<Device> fetchDeviceList() {
  auto body = qyx::net::DoGet(getBaseURL(), "/device/list", {}, {});
  if (!body.ok()) {
    QLOG_ERROR("FetchDeviceList Error: %s", body.error().c_str());
    return {};
  }
  auto list = ParseDeviceList(*body);
  if (!list.ok()) {
    QLOG_ERROR("FetchDeviceList Error: %s", list.error().c_str());
    return {};
  }
  return std::move(*list);
}

std::vector<Device> GetConnectedKeyboardList() { return ListOfType("keyboard"); }

std::vector<Device> GetConnectedMouseList() { return ListOfType("mouse"); }

std::optional<Bytes> sendCommand(std::string_view product_id, std::string_view serial_number,
                                 const Bytes& command, const std::vector<Bytes>& commands) {
  CommandReq req{std::string(product_id), std::string(serial_number), command, commands};
  auto r = Post("/device/send", req.ToJson());
  if (!r.ok()) {
    QLOG_ERROR("SendCommand response error: %s", r.error().c_str());
    return std::nullopt;
  }
  auto resp = CommandResp::FromJson(*r);
  if (!resp.ok()) {
    QLOG_ERROR("SendCommand Error: %s", resp.error().c_str());
    return std::nullopt;
  }
  return std::move(resp->Resp);
}

std::optional<Bytes> SendCommand(std::string_view product_id, std::string_view serial_number,
                                 const Bytes& command) {
  return sendCommand(product_id, serial_number, command, {});
}

qyx::Status sendKeyEventCommand(std::string_view product_id, std::string_view serial_number,
                                const std::vector<qyx::records::KeyEventButton>& buttons) {
  KeyEventCommandReq req{std::string(product_id), std::string(serial_number), buttons};
  auto r = Post("/device/keyevent", req.ToJson());
  if (!r.ok()) {
    QLOG_ERROR("SendKeyEventCommand response error: %s", r.error().c_str());
    return qyx::Error{r.error()};
  }
  return {};
}

qyx::Status sendKeyEventProfileReq(std::string_view serial_number, std::string_view type,
                                   int64_t disable_cmd_q, int64_t disable_cmd_tab,
                                   int64_t current_lever, int64_t current_profile) {
  KeyEventProfileReq req{std::string(type), disable_cmd_q, disable_cmd_tab, current_lever,
                         current_profile};
  auto r = Post("/device/keyevent/" + EscapePathSegment(serial_number), req.ToJson());
  if (!r.ok()) {
    QLOG_ERROR("SendKeyEventProfileReq response error: %s", r.error().c_str());
    return qyx::Error{r.error()};
  }
  return {};
}

qyx::Status sendStartHWInfoEventReq(std::string_view product_id, std::string_view serial_number,
                                    const std::vector<qyx::records::HWInfoEvent>& events,
                                    int64_t duration) {
  return SendHWInfoEventReq("SendStartHWInfoEventReq", "/event/start", product_id, serial_number,
                            events, duration, true);
}

qyx::Status sendStopHWInfoEventReq(std::string_view product_id, std::string_view serial_number,
                                   const std::vector<qyx::records::HWInfoEvent>& events,
                                   int64_t duration) {
  return SendHWInfoEventReq("SendStopHWInfoEventReq", "/event/stop", product_id, serial_number,
                            events, duration, false);
}

qyx::Result<std::string> refreshDeviceSN(std::string_view product_id,
                                         std::string_view serial_number) {
  auto r = Post("/device/refresh/" + EscapePathSegment(product_id) + "/" +
                    EscapePathSegment(serial_number) + "/sn",
                "");
  if (!r.ok()) {
    QLOG_ERROR("RefreshDeviceSN Error: %s", r.error().c_str());
    return qyx::Error{r.error()};
  }
  json j = json::parse(*r, nullptr, false);
  std::string sn;
  qyx::Status st;
  if (j.is_discarded() || !(j.is_object() || j.is_null())) {
    st = qyx::Error{"reply is not a JSON object of texts"};
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string() && !v.is_null()) st = qyx::Error{"value of " + k + " is not a text"};
    }
    if (st.ok()) {
      auto it = j.find("sn");
      if (it != j.end() && it->is_string()) sn = it->get<std::string>();
    }
  }
  if (!st.ok()) {
    QLOG_ERROR("RefreshDeviceSN Error: %s", st.error().c_str());
    return qyx::Error{st.error()};
  }
  return sn;
}

std::string EscapePathSegment(std::string_view value) {
  // A bare "." or ".." would be folded away by URL normalisation; escape it whole.
  if (value == "." || value == "..") return value.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  char buf[4];
  for (unsigned char c : value) {
    bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace vesk::service
