#include "qyx/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "config_testing.h"
#include "json_util.h"
#include "qyx/logger.h"

namespace qyx::config {
namespace {

using json = nlohmann::json;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Lexical clean of an absolute path: no doubled separators, no "." parts, ".." resolved.
std::string CleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Numbers that are whole are held as integers, so the file never shows 1450.0.
json Normalise(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return json(static_cast<int64_t>(d));
    return v;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, val] : v.items()) out[::qyx::internal::LowerAscii(k)] = Normalise(val);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Normalise(e));
    return out;
  }
  return v;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{Errno("open " + path)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{Errno("read " + path)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Reads config.json into a flat object with lower-case keys.
Result<json> ReadConfigFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Error{text.error()};
  auto parsed = ::qyx::internal::ParseJson<json>(text.value());
  if (!parsed) return Error{"parse " + path + ": " + parsed.error()};
  if (!parsed->is_object()) return Error{"parse " + path + ": not a JSON object"};
  return Normalise(parsed.value());
}

std::string FileText(const json& content) {
  return content.dump(2, ' ', false, json::error_handler_t::replace);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replaces path with content: temp file in the same folder, 0644, fsync, rename.
Status ReplaceFile(const std::string& path, const std::string& content) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return Error{Errno("create temporary file for " + path)};
  std::string tmp(name.data());
  {
    Fd fd(raw);
    if (::fchmod(fd.get(), 0644) != 0 || !WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
      Status failed = Error{Errno("write " + tmp)};
      ::unlink(tmp.c_str());
      return failed;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status failed = Error{Errno("rename " + tmp)};
    ::unlink(tmp.c_str());
    return failed;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

// Holds an exclusive flock on config.json.lock while alive.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> Take(const std::string& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error{Errno("open " + lock_path)};
    auto lock = std::unique_ptr<FileLock>(new FileLock(fd));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Error{Errno("lock " + lock_path)};
    }
    return lock;
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  Fd fd_;  // closing the descriptor releases the lock
};

// The process-wide store. write_mutex_ serialises whole writes and re-reads (file I/O included);
// state_mutex_ guards the members below and is never held across file I/O. Order: write, state.
class Store {
 public:
  std::mutex write_mutex;
  std::mutex state_mutex;
  std::string folder;
  std::string path;
  json file_view = json::object();       // what the file held at the last read or write
  std::map<std::string, json> own;       // values set and not yet written, in force over file_view
  std::map<std::string, uint64_t> dirty; // keys set since the last write, with their set number
  uint64_t set_counter = 0;

  json ViewLocked() const {
    json view = file_view;
    for (const auto& [k, v] : own) view[k] = v;
    return view;
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

uint64_t AsUint(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    return i > 0 ? static_cast<uint64_t>(i) : 0;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return (std::isfinite(d) && d >= 1 && d < 1.8e19) ? static_cast<uint64_t>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 20) return 0;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
      if (next / 10 != n) return 0;
      n = next;
    }
    return n;
  }
  return 0;
}

std::string AsString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
    return buf;
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return {};
}

// One defaulted key: how "missing" is decided and what goes in.
struct DefaultRow {
  const char* key;
  bool text;  // missing when empty as text; otherwise missing when 0 as unsigned number
  json (*value)();
};

const DefaultRow kDefaults[] = {
    {kPortKey, false, [] { return json(1450); }},
    {kSdkPortKey, false, [] { return json(1500); }},
    {kFrameworkPortKey, true, [] { return json("1042"); }},
    {kEnableLogKey, false, [] { return json(0); }},
};

void SetLocked(Store& s, const std::string& key, json value) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.own[key] = Normalise(value);
  s.dirty[key] = ++s.set_counter;
}

// Merges this program's changed keys into the file under the side lock. Caller holds write_mutex.
Status WriteWithWriteMutex(Store& s) {
  std::string path;
  std::map<std::string, std::pair<json, uint64_t>> changes;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    path = s.path;
    for (const auto& [k, counter] : s.dirty) changes[k] = {s.own[k], counter};
  }
  if (path.empty()) return Error{"configuration not initialised"};
  auto lock = FileLock::Take(LockPath(path));
  if (!lock) return Error{lock.error()};
  json merged = json::object();
  if (::access(path.c_str(), F_OK) == 0) {
    auto current = ReadConfigFile(path);
    if (!current) return Error{current.error()};  // never replace a file we cannot read
    merged = std::move(current.value());
  } else if (errno != ENOENT) {
    return Error{Errno("access " + path)};
  }
  for (const auto& [k, change] : changes) merged[k] = change.first;
  if (Status st = ReplaceFile(path, FileText(merged)); !st) return st;
  std::lock_guard<std::mutex> state_lock(s.state_mutex);
  s.file_view = std::move(merged);
  // A written value now lives in the file: from here on this program sees the file's value, so
  // a later change by another program (the service's port, the log switch) reaches it on ReRead.
  // Values set again since this write began stay in force until their own write.
  for (const auto& [k, change] : changes) {
    auto it = s.dirty.find(k);
    if (it != s.dirty.end() && it->second == change.second) {
      s.dirty.erase(it);
      s.own.erase(k);
    }
  }
  return {};
}

}  // namespace

Result<std::string> GetApplicationSupportPath(std::string_view sub) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error{"home folder unknown: HOME is empty"};
    if (home[0] != '/') return Error{std::string("home folder is not absolute: ") + home};
    base = std::string(home) + "/.local/share";
  }
  return CleanAbsolute(base + "/" + std::string(sub));
}

Status InitConfig() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> write_lock(s.write_mutex);

  auto folder = GetApplicationSupportPath("VESK");
  std::string dir = folder ? folder.value() : std::string();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        QLOG_ERROR("Failed to create config directory: %s", ec.message().c_str());
      } else {
        ::chmod(dir.c_str(), 0755);
      }
    }
  }
  std::string path = dir.empty() ? std::string() : dir + "/config.json";
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.folder = dir;
    s.path = path;
  }

  Result<json> read = Error{folder ? "no configuration folder" : folder.error()};
  if (!path.empty()) {
    // Create and first read under the side lock, so no writer's half-made state is seen.
    auto lock = FileLock::Take(LockPath(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The store's current content: "{}" at a first start, this program's view on a restart.
      std::string content;
      {
        std::lock_guard<std::mutex> state_lock(s.state_mutex);
        content = FileText(s.ViewLocked());
      }
      Fd owned(fd);
      (void)::fchmod(fd, 0644);
      if (!WriteAll(fd, content) || ::fsync(fd) != 0) QLOG_DEBUG("Failed to write config: %s", std::strerror(errno));
    } else if (errno == EEXIST) {
#if defined(QYX_FLAVOUR_ADDON)
      QLOG_DEBUG("Failed to write config: Config File \"%s\" Already Exists", path.c_str());
#endif
    } else {
      QLOG_DEBUG("Failed to write config: %s", Errno("create " + path).c_str());
    }
    read = ReadConfigFile(path);
  }

  Status result;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (read) {
      s.file_view = read.value();
    } else {
      // Carry on with what is known; Write refuses to replace a file it cannot read.
      result = Error{read.error()};
    }
  }

  auto view_of = [&s](const char* key) {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    json view = s.ViewLocked();
    auto it = view.find(key);
    return it == view.end() ? json() : *it;
  };
  // One write per defaulted key, in the table's order; a failure (an unreadable file, no folder)
  // leaves the default in this program's view only.
  for (const auto& row : kDefaults) {
    json v = view_of(row.key);
    bool missing = row.text ? AsString(v).empty() : AsUint(v) == 0;
    if (missing) {
      SetLocked(s, row.key, row.value());
      (void)WriteWithWriteMutex(s);
    }
  }
  if (AsString(view_of(kDiagnosisKey)).empty()) {
    auto diag = GetApplicationSupportPath("VESK/FERRODOCK Diagnosis");
    if (!diag) {
      QLOG_ERROR("Failed to get framework log path: %s", diag.error().c_str());
    } else {
      SetLocked(s, kDiagnosisKey, json(diag.value()));
      (void)WriteWithWriteMutex(s);
    }
  }
  return result;
}

void SetConfigLogLevel(int64_t n) {
  Set(kEnableLogKey, json(n));
  if (Status st = Write(); !st) QLOG_ERROR("Failed to write config: %s", st.error().c_str());
}

std::string ConfigFilePath() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.state_mutex);
  return s.path;
}

std::optional<json> Get(std::string_view key) {
  Store& s = TheStore();
  std::string k = ::qyx::internal::LowerAscii(key);
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (auto it = s.own.find(k); it != s.own.end()) return it->second;
  if (auto it = s.file_view.find(k); it != s.file_view.end()) return *it;
  return std::nullopt;
}

std::string GetString(std::string_view key) {
  auto v = Get(key);
  return v ? AsString(*v) : std::string();
}

uint64_t GetUint(std::string_view key) {
  auto v = Get(key);
  return v ? AsUint(*v) : 0;
}

void Set(std::string_view key, json value) {
  Store& s = TheStore();
  SetLocked(s, ::qyx::internal::LowerAscii(key), std::move(value));
}

Status Write() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> write_lock(s.write_mutex);
  return WriteWithWriteMutex(s);
}

Status ReRead() {
  Store& s = TheStore();
  // Serialised with writes: a read taken before this program's own write must not replace the
  // view that write leaves behind.
  std::lock_guard<std::mutex> write_lock(s.write_mutex);
  std::string path = ConfigFilePath();
  if (path.empty()) return Error{"configuration not initialised"};
  auto read = ReadConfigFile(path);
  if (!read) return Error{read.error()};
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.file_view = std::move(read.value());
  return {};
}

}  // namespace qyx::config

namespace qyx::config::internal {
void ResetStoreForTesting() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> write_lock(s.write_mutex);
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.folder.clear();
  s.path.clear();
  s.file_view = nlohmann::json::object();
  s.own.clear();
  s.dirty.clear();
}
}  // namespace qyx::config::internal
