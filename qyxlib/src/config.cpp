#include "qyx/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "config_file.h"
#include "config_lock.h"
#include "config_testing.h"
#include "json_util.h"
#include "qyx/file_read.h"
#include "qyx/logger.h"
#include "qyx/write_all.h"
#include "qyx/unique_fd.h"
#include "qyx/xdg.h"

namespace qyx::config {
namespace {

using internal::FileLock;
using internal::LockDeadline;
using internal::LockPath;
using internal::NoTurnError;
using internal::RemoveStaleTemps;
using internal::ReplaceFile;
using internal::SteadyTime;
using internal::TempAge;
using internal::TheWaits;
using internal::Waits;
using internal::WriteTurn;
using internal::kWritesStopped;

static_assert(kMaxDepth == ::qyx::internal::kMaxJsonDepth, "the store's limit is its reader's");

using json = nlohmann::json;

// The file's name in the maker folder.
constexpr char kConfigFileName[] = "config.json";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

using Fd = qyx::UniqueFd;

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

// Nesting depth of v (a scalar is 1), counted with a stack of its own so that no depth of input
// can exhaust the thread's stack. Stops counting once limit is passed.
size_t DepthOf(const json& v, size_t limit) {
  std::vector<std::pair<const json*, size_t>> todo{{&v, 1}};
  size_t deepest = 0;
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    if (node->is_structured()) {
      for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

// Numbers that are whole are held as integers, so the file never shows 1450.0. Keys of nested
// objects are lower-cased as well. Only called on values within kMaxDepth (a checked value or a
// file read through the depth-limited parser), which bounds the recursion.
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

// A FIFO or a device node in the file's place is refused at once instead of hanging the reader
// (the libraries read the file while they load). The bound is the largest file the store writes.
Result<std::string> ReadWholeFile(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxFileBytes);
  if (!text) return Error{"read " + path + ": " + text.error()};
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

// The process-wide store. A WriteTurn serialises whole writes (file I/O included); state_mutex
// guards the members below and is never held across file I/O. Order: turn, state.
class Store {
 public:
  std::mutex state_mutex;
  std::string folder;
  std::string path;
  json file_view = json::object();       // what the file held at the last read or write
  std::map<std::string, json> own;       // values set and not yet written, in force over file_view
  std::map<std::string, uint64_t> dirty; // keys set since the last write, with their set number
  uint64_t set_counter = 0;
  uint64_t view_changes = 0;             // writes and binds that set file_view, so far
  bool writes_stopped = false;           // guarded by the write turn, not state_mutex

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
    {kPortKey, false, [] { return json(kDefaultServicePort); }},
    {kSdkPortKey, false, [] { return json(1500); }},
    {kFrameworkPortKey, true, [] { return json(kDefaultFrameworkPort); }},
    {kEnableLogKey, false, [] { return json(0); }},
};

void SetLocked(Store& s, const std::string& key, const json& value) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.own[key] = Normalise(value);
  s.dirty[key] = ++s.set_counter;
}

// Why a rewrite failed: the result broke a limit (nothing to retry), the lock stayed another's,
// or anything else.
struct RewriteError {
  bool refused = false;
  bool locked = false;
  std::string text;
};

// The one read-modify-write of config.json: flock on config.json.lock, stale temp files removed,
// the file re-read (missing: {}), apply, limits checked, atomic replace. Gives what was written.
Result<json> LockedRewrite(const std::string& path, const std::function<Status(json&)>& apply, SteadyTime deadline,
                           RewriteError& failure) {
  auto fail = [&failure](bool refused, std::string text) -> Result<json> {
    failure = {refused, false, text};
    return Error{std::move(text)};
  };
  auto lock = FileLock::Take(LockPath(path), deadline);
  if (!lock) {
    failure = {false, lock.error() == kLockedError, lock.error()};
    return Error{lock.error()};
  }
  RemoveStaleTemps(path, TempAge::kStale);
  json merged = json::object();
  if (::access(path.c_str(), F_OK) == 0) {
    auto current = ReadConfigFile(path);
    if (!current) return fail(false, current.error());  // never replace a file we cannot read
    merged = std::move(current.value());
  } else if (errno != ENOENT) {
    return fail(false, Errno("access " + path));
  }
  if (Status st = apply(merged); !st) return fail(false, st.error());
  if (!merged.is_object()) return fail(true, "configuration is not a JSON object");
  if (DepthOf(merged, kMaxDepth) > kMaxDepth) {
    return fail(true, "configuration nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  merged = Normalise(merged);
  std::string text = FileText(merged);
  if (text.size() > kMaxFileBytes) {
    return fail(true, "configuration file would grow to " + std::to_string(text.size()) + " bytes, over the limit of " +
                          std::to_string(kMaxFileBytes));
  }
  if (Status st = ReplaceFile(path, text); !st) return fail(false, st.error());
  return merged;
}

// Merges this program's changed keys into the file under the side lock. Caller holds the turn.
Status WriteInTurn(Store& s, SteadyTime deadline, RewriteError* failure_out = nullptr) {
  if (s.writes_stopped) return Error{kWritesStopped};
  std::string path;
  std::map<std::string, std::pair<json, uint64_t>> changes;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    path = s.path;
    for (const auto& [k, counter] : s.dirty) changes[k] = {s.own[k], counter};
  }
  if (path.empty()) return Error{"configuration not initialised"};
  RewriteError failure;
  auto written = LockedRewrite(
      path,
      [&changes](json& file) {
        for (const auto& [k, change] : changes) file[k] = change.first;
        return Status{};
      },
      deadline, failure);
  if (!written) {
    if (failure_out) *failure_out = failure;
    return Error{written.error()};
  }
  std::lock_guard<std::mutex> state_lock(s.state_mutex);
  s.file_view = std::move(written.value());
  ++s.view_changes;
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

Result<uint16_t> PortFromDigits(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error{"invalid port \"" + std::string(text.substr(0, 32)) + "\": not a whole number 1..65535"};
  }
  uint32_t n = 0;
  for (char c : text) n = n * 10 + static_cast<uint32_t>(c - '0');
  if (n == 0 || n > 65535) return Error{"invalid port \"" + std::string(text) + "\": not a whole number 1..65535"};
  return static_cast<uint16_t>(n);
}

}  // namespace

Result<std::string> GetApplicationSupportPath(std::string_view sub) {
  auto base = xdg::BaseFolder(xdg::Base::kData);
  if (!base) return Error{base.error()};
  return CleanAbsolute(*base + "/" + std::string(sub));
}

Status InitConfig() {
  Store& s = TheStore();
  const WriteTurn turn(std::nullopt);
  // One wait for another program's lock for the whole start, not one per defaulted key.
  const SteadyTime deadline = LockDeadline();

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
    auto lock = FileLock::Take(LockPath(path), deadline);
    // Temporary files left by writers that were killed (a stop during a write) go now.
    if (lock) RemoveStaleTemps(path, TempAge::kAny);
    int fd = s.writes_stopped ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
      ++s.view_changes;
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
      (void)WriteInTurn(s, deadline);
    }
  }
  if (AsString(view_of(kDiagnosisKey)).empty()) {
    auto diag = GetApplicationSupportPath("VESK/FERRODOCK Diagnosis");
    if (!diag) {
      QLOG_ERROR("Failed to get framework log path: %s", diag.error().c_str());
    } else {
      SetLocked(s, kDiagnosisKey, json(diag.value()));
      (void)WriteInTurn(s, deadline);
    }
  }
  return result;
}

void SetConfigLogLevel(int64_t n) {
  Set(kEnableLogKey, json(n));
  if (Status st = Write(); !st) QLOG_ERROR("Failed to write config: %s", st.error().c_str());
}

bool IsConfigFileName(std::string_view name) {
  return name == kConfigFileName || name == LockPath(kConfigFileName) || internal::IsTempName(name, kConfigFileName);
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

Result<uint16_t> ParsePort(std::string_view text) { return PortFromDigits(text); }

Result<uint16_t> ParsePort(const json& value) {
  const std::string bad = "invalid port " + (value.is_structured() ? std::string(value.type_name()) : value.dump());
  if (value.is_string()) return PortFromDigits(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u >= 1 && u <= 65535) return static_cast<uint16_t>(u);
  } else if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i >= 1 && i <= 65535) return static_cast<uint16_t>(i);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= 1 && d <= 65535) return static_cast<uint16_t>(d);
  }
  return Error{bad + ": not a whole number 1..65535"};
}

Status CheckValue(const json& value) {
  // The file's object is the first level, so a value may nest one level less.
  if (DepthOf(value, kMaxDepth - 1) > kMaxDepth - 1) {
    return Error{"value nested deeper than " + std::to_string(kMaxDepth - 1) + " levels"};
  }
  size_t size = value.dump(-1, ' ', false, json::error_handler_t::replace).size();
  if (size > kMaxValueBytes) {
    return Error{"value of " + std::to_string(size) + " bytes is over the limit of " + std::to_string(kMaxValueBytes)};
  }
  return {};
}

Status Set(std::string_view key, json value) {
  if (Status st = CheckValue(value); !st) return st;
  Store& s = TheStore();
  SetLocked(s, ::qyx::internal::LowerAscii(key), value);
  return {};
}

Result<json> ParseSettings(std::string_view body) {
  if (!::qyx::internal::DepthWithin(body, kMaxDepth)) {
    return Error{"JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  auto parsed = ::qyx::internal::ParseJson<json>(body);
  if (!parsed) return Error{parsed.error()};
  if (!parsed->is_object()) return Error{std::string("expected a JSON object, got ") + parsed->type_name()};
  for (const auto& [key, value] : parsed->items()) {
    if (Status st = CheckValue(value); !st) return Error{"key \"" + key + "\": " + st.error()};
  }
  return parsed;
}

SetValuesResult SetValues(const json& object) {
  if (!object.is_object()) return {SetOutcome::kRefused, "expected a JSON object"};
  for (const auto& [key, value] : object.items()) {
    if (Status st = CheckValue(value); !st) return {SetOutcome::kRefused, "key \"" + key + "\": " + st.error()};
  }
  Store& s = TheStore();
  const SteadyTime deadline = LockDeadline();
  const WriteTurn turn(deadline);
  if (!turn.held()) {
    std::string error = NoTurnError();
    return {error == kLockedError ? SetOutcome::kLocked : SetOutcome::kWriteFailed, error};
  }
  // What the keys held before, so a refused or locked-out write leaves no trace.
  struct Saved {
    std::optional<json> own;
    std::optional<uint64_t> dirty;
  };
  std::map<std::string, Saved> saved;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    for (const auto& [key, value] : object.items()) {
      std::string k = ::qyx::internal::LowerAscii(key);
      if (saved.count(k) == 0) {
        Saved before;
        if (auto it = s.own.find(k); it != s.own.end()) before.own = it->second;
        if (auto it = s.dirty.find(k); it != s.dirty.end()) before.dirty = it->second;
        saved.emplace(k, std::move(before));
      }
    }
  }
  for (const auto& [key, value] : object.items()) SetLocked(s, ::qyx::internal::LowerAscii(key), value);
  RewriteError failure;
  if (Status st = WriteInTurn(s, deadline, &failure); !st) {
    if (!failure.refused && !failure.locked) return {SetOutcome::kWriteFailed, st.error()};
    std::lock_guard<std::mutex> lock(s.state_mutex);
    for (const auto& [k, before] : saved) {
      if (before.own) s.own[k] = *before.own; else s.own.erase(k);
      if (before.dirty) s.dirty[k] = *before.dirty; else s.dirty.erase(k);
    }
    return {failure.locked ? SetOutcome::kLocked : SetOutcome::kRefused, st.error()};
  }
  return {};
}

Status Update(const std::function<Status(json&)>& apply) {
  Store& s = TheStore();
  const SteadyTime deadline = LockDeadline();
  const WriteTurn turn(deadline);
  if (!turn.held()) return Error{NoTurnError()};
  if (s.writes_stopped) return Error{kWritesStopped};
  std::string path = ConfigFilePath();
  if (path.empty()) return Error{"configuration not initialised"};
  RewriteError failure;
  auto written = LockedRewrite(path, apply, deadline, failure);
  if (!written) return Error{written.error()};
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.file_view = std::move(written.value());
  ++s.view_changes;
  return {};
}

Status Write() {
  Store& s = TheStore();
  const SteadyTime deadline = LockDeadline();
  const WriteTurn turn(deadline);
  if (!turn.held()) return Error{NoTurnError()};
  return WriteInTurn(s, deadline);
}

void StopWrites() {
  Store& s = TheStore();
  Waits& w = TheWaits();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = true;
  }
  w.changed.notify_all();
  // The turn comes once the write in progress, if any, has renamed its file (or failed and removed it).
  const WriteTurn turn(std::nullopt);
  s.writes_stopped = true;
}

Status ReRead() {
  Store& s = TheStore();
  std::string path;
  uint64_t changes_before = 0;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    path = s.path;
    changes_before = s.view_changes;
  }
  if (path.empty()) return Error{"configuration not initialised"};
  auto read = ReadConfigFile(path);
  if (!read) return Error{read.error()};
  std::lock_guard<std::mutex> lock(s.state_mutex);
  // A write (or bind) that set the view meanwhile saw the file at least as late as this read.
  if (s.view_changes == changes_before) s.file_view = std::move(read.value());
  return {};
}

}  // namespace qyx::config

namespace qyx::config::internal {
void ResetStoreForTesting() {
  Store& s = TheStore();
  {
    Waits& w = TheWaits();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = false;
    w.interrupted = false;
  }
  const WriteTurn turn(std::nullopt);
  std::lock_guard<std::mutex> lock(s.state_mutex);
  s.folder.clear();
  s.path.clear();
  s.file_view = nlohmann::json::object();
  s.own.clear();
  s.dirty.clear();
  s.writes_stopped = false;
}
}  // namespace qyx::config::internal
