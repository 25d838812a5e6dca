/*
 * Keeps the profiles of each loaded device in memory by serial number and stores them in one JSON
 * file per serial. One mutex covers the maps and the file writes, and methods ending in Locked
 * expect the caller to hold it. Bindings and gaming mode are changed in the device's current
 * profile and reach the disk only through SaveProfileData. Whatever can alter the gaming mode in
 * force ends by recomputing the two flags sent to the interceptor. A device is normally loaded
 * first: for an unknown serial, lookups find nothing and binding changes are dropped.
 */
#include "qyx-service/internal/pkg/keyevent/profile_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx/atomic_file.h"
#include "qyx/catalogue.h"
#include "qyx/config.h"
#include "qyx/file_read.h"
#include "qyx/hex.h"
#include "qyx/logger.h"

namespace qyx::keyevent {
namespace {

constexpr size_t kMaxFileNameBytes = 255;
// Longer serials are hex-encoded even when all their characters are plain.
constexpr size_t kMaxPlainSerialBytes = 64;
constexpr char kJsonSuffix[] = ".json";
// The start of a save's temporary file name (six random characters follow).
constexpr char kTempPrefix[] = ".profile.";

// The maker folder's own files besides config.json's (the service's log and instance lock, the
// SDK libraries' logs). A profile file name ends in ".json", so of all of them only config.json can
// be hit today; the table keeps the rule true whatever name a file of the folder takes next.
constexpr std::string_view kFolderOwnNames[] = {"vesk.service.log", "vesk.keyboard.log", "vesk.mouse.log",
                                                "qyx-service.lock"};

bool IsFolderOwnName(std::string_view name) {
  if (qyx::config::IsConfigFileName(name)) return true;
  return std::find(std::begin(kFolderOwnNames), std::end(kFolderOwnNames), name) != std::end(kFolderOwnNames);
}

std::string HexEncode(std::string_view text) {
  return qyx::HexText(text);
}

// Makes the folder and replaces the profile file whole (mode 0600: it may hold the user's text).
Status WriteFileAtomic(const std::string& folder, const std::string& path, std::string_view content) {
  // EEXIST is the usual case once a first save has made the folder. Only the last path component
  // is created, so a missing parent ends in the error.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error{"mkdir " + folder + ": " + std::strerror(errno)};
  }
  qyx::AtomicFileOptions options;
  options.mode = 0600;
  options.temp_prefix = kTempPrefix;
  // Locked while it exists, so a clean-up tells a live save's file from a dead one's.
  options.lock_temp = true;
  return qyx::WriteFileAtomically(path, content, options);
}

// Non-blocking and regular files only (a FIFO named like a profile must not hang the store). One
// byte over the limit is kept, enough for the decoder to refuse the file.
Result<std::string> ReadFileBounded(const std::string& path) {
  // The limit is 4194304 bytes, so a larger file comes back as 4194305 bytes and fails the size
  // test in DecodeProfiles. It then counts as undecodable, not unreadable, and LoadProfileData
  // does not overwrite it.
  auto text = ReadRegularFile(path, kMaxProfileFileBytes + 1, Oversize::kCut);
  if (!text) return Error{"read " + path + ": " + text.error()};
  return text;
}

}  // namespace

// The serial "AB-12" gives "AB-12.json". One with a slash or a space is hex-encoded, so the name
// stays a single path component inside the folder. An empty serial has no name.
std::optional<std::string> ProfileFileName(std::string_view serial) {
  if (serial.empty()) return std::nullopt;
  bool plain = serial.size() <= kMaxPlainSerialBytes && serial != "." && serial != "..";
  for (char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) plain = false;
  }
  std::string name = std::string(serial) + kJsonSuffix;
  // A serial whose name is one of the folder's own files (the serial "config") is hex-encoded
  // like any other unsafe serial: a profile save must never replace config.json.
  if (!plain || IsFolderOwnName(name)) name = HexEncode(serial) + kJsonSuffix;
  // Tested last because hex encoding lengthens the name.
  if (name.size() > kMaxFileNameBytes) return std::nullopt;
  return name;
}

ProfileStore::ProfileStore(FolderFn folder, CommandInterceptor& interceptor, ActionFactory make)
    : folder_(std::move(folder)), interceptor_(interceptor), make_(std::move(make)) {}

// Empty both when the serial gives no file name and when the folder cannot be determined; callers
// treat the two alike.
std::optional<std::string> ProfileStore::FilePath(const std::string& sn) const {
  auto name = ProfileFileName(sn);
  if (!name) return std::nullopt;
  auto folder = folder_();
  if (!folder.ok()) return std::nullopt;
  return *folder + "/" + *name;
}

void ProfileStore::removeDeadTempsLocked() {
  if (temps_checked_) return;
  auto folder = folder_();
  if (!folder.ok()) return;
  // Set only once the folder is known, so a failed folder lookup is retried at the next load or
  // save, while a completed clean-up is not repeated.
  temps_checked_ = true;
  // Every save of this process runs under store_mutex_, held here, and one service runs per
  // user: no save is between making its file and locking it.
  for (const auto& name : qyx::RemoveDeadTempFiles(*folder, kTempPrefix)) {
    QLOG_INFO("Removed the temporary file of an unfinished profile save: %s", name.c_str());
  }
}

// Replaces what memory holds for the serial: bindings not yet saved are lost, and the current
// profile and lever return to 6 and 0, since the file does not hold them. Every path leaves an
// entry in the map, so later calls for this serial find one.
void ProfileStore::LoadProfileData(const std::string& sn) {
  QLOG_INFO("Device %s load profile data", sn.c_str());
  std::lock_guard lock(store_mutex_);
  removeDeadTempsLocked();
  auto path = FilePath(sn);
  if (!path) {
    // Held in memory only: this serial cannot name a file in the maker folder.
    QLOG_ERROR("Failed to read profile data config: %s", "no profile file for this serial number");
    profileDataBySerial_[sn] = DefaultProfileData();
    refreshGamingModeLocked();
    return;
  }
  auto text = ReadFileBounded(*path);
  // A failed read, as for a serial with no file yet, writes the defaults out at once. Text that
  // was read but does not decode is left on disk until the next save, and only memory gets the
  // defaults.
  if (!text.ok()) {
    QLOG_ERROR("Failed to read profile data config: %s", text.error().c_str());
    ProfileData data = DefaultProfileData();
    // Must come before the move below, which empties data.
    writeFileLocked(sn, data);
    profileDataBySerial_[sn] = std::move(data);
    refreshGamingModeLocked();
    return;
  }
  auto decoded = DecodeProfiles(*text, make_);
  if (!decoded.ok()) {
    QLOG_ERROR("Failed to unmarshal profile config: %s", decoded.error().c_str());
    profileDataBySerial_[sn] = DefaultProfileData();
  } else {
    profileDataBySerial_[sn] = std::move(*decoded);
  }
  // The loaded device's gaming mode applies at once, not at the next unrelated change.
  refreshGamingModeLocked();
}

// Writes nothing, so changes since the last save are dropped. Clearing the pressed mouse keys
// makes the device start with none held when it returns, and the refresh lifts restrictions that
// only this device asked for.
void ProfileStore::UnLoadProfileData(const std::string& sn) {
  QLOG_INFO("Device %s unload profile data", sn.c_str());
  std::lock_guard lock(store_mutex_);
  profileDataBySerial_.erase(sn);
  pressedMouseKeys_.erase(sn);
  refreshGamingModeLocked();
}

void ProfileStore::SaveProfileData(const std::string& sn) {
  QLOG_INFO("Device %s save profile data", sn.c_str());
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  // With nothing loaded there is nothing to write, so an existing file stays as it is.
  if (it == profileDataBySerial_.end()) return;
  writeFileLocked(sn, it->second);
}

// Failures are logged and not returned, so callers carry on with the state in memory. Only the
// profiles are encoded; the lever and the current profile number are not saved.
void ProfileStore::writeFileLocked(const std::string& sn, const ProfileData& data) {
  removeDeadTempsLocked();
  std::string text = EncodeProfiles(data.Profiles);
  auto name = ProfileFileName(sn);
  if (!name) {
    QLOG_ERROR("Failed to write profile data config: %s", "no profile file for this serial number");
    return;
  }
  auto folder = folder_();
  if (!folder.ok()) {
    QLOG_ERROR("Failed to write profile data config: %s", folder.error().c_str());
    return;
  }
  if (auto written = WriteFileAtomic(*folder, *folder + "/" + *name, text); !written.ok()) {
    QLOG_ERROR("Failed to write profile data config: %s", written.error().c_str());
  }
}

void ProfileStore::SetCurrentProfile(const std::string& sn, int64_t n) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) {
    QLOG_ERROR("Device %s set current Profile failed, not exist", sn.c_str());
    return;
  }
  QLOG_DEBUG("Device %s set current Profile from `%lld` to `%lld`", sn.c_str(),
             static_cast<long long>(it->second.CurrentProfile), static_cast<long long>(n));
  // The number is stored unchecked. If no such profile exists, lookups find nothing and the device
  // adds no gaming-mode restriction until ResetCurrentProfile or SetGamingMode creates the
  // profile.
  it->second.CurrentProfile = n;
  refreshGamingModeLocked();
}

void ProfileStore::SetCurrentLever(const std::string& sn, int64_t n) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) {
    QLOG_ERROR("Device %s set current Profile failed, not exist", sn.c_str());
    return;
  }
  QLOG_DEBUG("Device %s set current lever from `%lld` to `%lld`", sn.c_str(),
             static_cast<long long>(it->second.CurrentLever), static_cast<long long>(n));
  // No refresh is needed, because the gaming-mode flags depend on the current profile and not on
  // the lever.
  it->second.CurrentLever = n;
}

void ProfileStore::ResetAllProfiles(const std::string& sn) {
  std::lock_guard lock(store_mutex_);
  // Creates the entry when the serial is unknown, unlike the other setters. The lever and current
  // profile are reset too, while the file keeps its old text until the next save.
  profileDataBySerial_[sn] = DefaultProfileData();
  refreshGamingModeLocked();
}

void ProfileStore::ResetCurrentProfile(const std::string& sn) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return;
  // Clears the gaming mode along with the bindings, hence the refresh. The other profiles are
  // untouched.
  it->second.Profiles[it->second.CurrentProfile] = Profile{};
  refreshGamingModeLocked();
}

void ProfileStore::SetGamingMode(const std::string& sn, int64_t disableCmdQ, int64_t disableCmdTab) {
  // Only exactly 1 turns a restriction on; 0, 2 and -1 all turn it off.
  const bool q = disableCmdQ == 1;
  const bool t = disableCmdTab == 1;
  QLOG_DEBUG("SetGamingMode: Disable cmdQ \"%s\", Disable cmdTab \"%s\"", q ? "true" : "false",
             t ? "true" : "false");
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return;
  Profile& profile = it->second.Profiles[it->second.CurrentProfile];
  profile.GamingMode.CmdQ = q;
  profile.GamingMode.CmdTab = t;
  refreshGamingModeLocked();
}

int64_t ProfileStore::getCurrentLever(const std::string& sn) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) {
    QLOG_ERROR("Device %s get current lever failed, not exist", sn.c_str());
    return kNoLever;
  }
  return it->second.CurrentLever;
}

// A product without a catalogue row is compared with 0, so lever 0 then counts as custom mode. An
// unknown serial reads as lever 255 and matches only a row holding 255.
bool ProfileStore::isCustomLeverMode(const std::string& sn, uint16_t product_id) {
  auto row = qyx::catalogue::DeviceParamByStrPid().Get(std::to_string(product_id));
  return getCurrentLever(sn) == (row.found ? row.value : 0);
}

// Common read path of the four getters, which differ only in the table they pass. Null means no
// binding, whether the serial, the current profile or the code is missing. Using find keeps a
// lookup from adding empty entries, and the returned shared pointer keeps the action alive if its
// binding is replaced after the lock is released.
Action ProfileStore::lookup(const std::string& sn, ActionTable Profile::*table, uint16_t code) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return nullptr;
  auto profile = it->second.Profiles.find(it->second.CurrentProfile);
  if (profile == it->second.Profiles.end()) return nullptr;
  const ActionTable& actions = profile->second.*table;
  auto found = actions.find(code);
  return found == actions.end() ? nullptr : found->second;
}

// Packs two report bytes into a table key, the first as the high byte: 0x01 and 0x04 give 0x0104,
// which the profile file shows as "260".
static uint16_t Code(uint8_t i, uint8_t v) { return static_cast<uint16_t>(i << 8 | v); }

Action ProfileStore::getCommonKeyEvent(const std::string& sn, uint8_t i, uint8_t v) {
  return lookup(sn, &Profile::CommonKeyEvent, Code(i, v));
}
Action ProfileStore::getSpecialKeyEvent(const std::string& sn, uint8_t i, uint8_t v) {
  return lookup(sn, &Profile::SpecialKeyEvent, Code(i, v));
}
Action ProfileStore::getMSCommonKeyEvent(const std::string& sn, uint8_t i, uint8_t v) {
  return lookup(sn, &Profile::MSKeyEvent, Code(i, v));
}
// Takes the code already packed, unlike the other three getters.
Action ProfileStore::getCommonFnKeyEvent(const std::string& sn, uint16_t report_code) {
  return lookup(sn, &Profile::CommonFnKeyEvent, report_code);
}

// Looks the key id up in the ordinary, Fn and special keyboard tables in that order and binds it
// in the first that knows it. The binding is stored under the report code rather than the key id,
// because the getters search by report code.
void ProfileStore::HandleKeyEventBinding(const std::string& sn, uint16_t s, Action action) {
  if (!action) return;
  // Built here because the action is moved away below, and before the lock is taken, so Fields()
  // does not run under it.
  const std::string event = DescribeAction(action->Fields());
  // The three code tables have different types, so each row fills one pointer and leaves the
  // others null; the conditional in the loop uses the one that is set.
  const struct {
    const CodeTable<121>* table121;
    const CodeTable<111>* table111;
    const CodeTable<3>* table3;
    ActionTable Profile::*target;
    const char* log;
  } routes[] = {
      {&keyboardReportCodes, nullptr, nullptr, &Profile::CommonKeyEvent,
       "HandleKeyEventBinding commonKey: sourceKey %d(0x%04x), keyCode %04x, event %s"},
      {nullptr, &keyboardFnReportCodes, nullptr, &Profile::CommonFnKeyEvent,
       "HandleKeyEventBinding commonFnKey: sourceKey %d(0x%04x), keyCode %04x, event %s"},
      {nullptr, nullptr, &keyboardSpecialReportCodes, &Profile::SpecialKeyEvent,
       "HandleKeyEventBinding specialKey: sourceKey %d(0x%04x), keyCode %04x, event %s"},
  };
  for (const auto& route : routes) {
    std::optional<uint16_t> code = route.table121   ? route.table121->Get(s)
                                   : route.table111 ? route.table111->Get(s)
                                                    : route.table3->Get(s);
    // Only a miss goes on to the next table. A hit always returns, even for an unknown serial, so
    // a moved-from action is never reused by a later row.
    if (!code) continue;
    QLOG_DEBUG(route.log, s, s, *code, event.c_str());
    std::lock_guard lock(store_mutex_);
    auto it = profileDataBySerial_.find(sn);
    if (it == profileDataBySerial_.end()) return;
    auto profile = it->second.Profiles.find(it->second.CurrentProfile);
    if (profile == it->second.Profiles.end()) return;
    (profile->second.*route.target)[*code] = std::move(action);
    return;
  }
  QLOG_WARN("HandleKeyEventBinding: sourceKey %d(0x%04x) not found, keyCode %04x, event %s", s, s, 0,
            event.c_str());
}

// Mouse counterpart of HandleKeyEventBinding with a single code table. An id that table lacks is
// logged and dropped, without trying the keyboard tables.
void ProfileStore::HandleMouseKeyEventBinding(const std::string& sn, uint16_t s, Action action) {
  if (!action) return;
  const std::string event = DescribeAction(action->Fields());
  auto code = mouseReportCodes.Get(s);
  if (!code) {
    QLOG_WARN("HandleMouseEventBinding: sourceKey %d(0x%04x) not found, keyCode %04x, event %s", s, s, 0,
              event.c_str());
    return;
  }
  QLOG_DEBUG("HandleMouseEventBinding msCommonKey: sourceKey %d(0x%04x), keyCode %04x, event %s", s, s, *code,
             event.c_str());
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return;
  auto profile = it->second.Profiles.find(it->second.CurrentProfile);
  if (profile == it->second.Profiles.end()) return;
  profile->second.MSKeyEvent[*code] = std::move(action);
}

void ProfileStore::RemoveKeyEventBinding(const std::string& sn, uint16_t s) { removeBinding(sn, s, true); }

// Never consults the mouse table, so an id known only there is logged as not found.
void ProfileStore::RemoveKeyboardKeyEventBinding(const std::string& sn, uint16_t s) { removeBinding(sn, s, false); }

// Without a factory the result is null, which both binding handlers ignore.
Action ProfileStore::MakeAction(ActionFields fields) const { return make_ ? make_(std::move(fields)) : nullptr; }

void ProfileStore::removeBinding(const std::string& sn, uint16_t s, bool mouse_first) {
  // With the mouse table first, a key id that is both a mouse and a keyboard key (0x0317, 0x0417)
  // leaves its keyboard binding in place.
  std::optional<uint16_t> code;
  ActionTable Profile::*target = nullptr;
  const char* log = nullptr;
  // Each condition assigns code and tests it, so the first table that knows the id fixes both the
  // code and the table to erase from. If mouse_first is false, the mouse lookup is not made at
  // all.
  if (mouse_first && (code = mouseReportCodes.Get(s))) {
    target = &Profile::MSKeyEvent;
    log = "RemoveKeyEventBinding msCommonKey: sourceKey %d(0x%04x)";
  } else if ((code = keyboardReportCodes.Get(s))) {
    target = &Profile::CommonKeyEvent;
    log = "RemoveKeyEventBinding commonKey: sourceKey %d(0x%04x)";
  } else if ((code = keyboardFnReportCodes.Get(s))) {
    target = &Profile::CommonFnKeyEvent;
    log = "RemoveKeyEventBinding commonFnKey: sourceKey %d(0x%04x)";
  } else if ((code = keyboardSpecialReportCodes.Get(s))) {
    target = &Profile::SpecialKeyEvent;
    log = "RemoveKeyEventBinding specialKey: sourceKey %d(0x%04x)";
  } else {
    QLOG_WARN("RemoveKeyEventBinding: sourceKey %d(0x%04x) not found", s, s);
    return;
  }
  QLOG_DEBUG(log, s, s);
  // Taken only now, since the code tables are searched without touching the store's data. Erasing
  // a code that has no binding changes nothing.
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return;
  auto profile = it->second.Profiles.find(it->second.CurrentProfile);
  if (profile == it->second.Profiles.end()) return;
  (profile->second.*target).erase(*code);
}

// Records the keys now held and returns the set held before, in one locked step, so two reports
// cannot both get the same earlier set. With {1, 2} stored, passing {2, 3} returns {1, 2} and
// stores {2, 3}. The first call for a serial returns an empty list, and no profile data need be
// loaded.
std::vector<uint16_t> ProfileStore::SwapPressedMouseKeys(const std::string& sn, std::vector<uint16_t> current) {
  std::lock_guard lock(store_mutex_);
  std::vector<uint16_t>& entry = pressedMouseKeys_[sn];
  std::swap(entry, current);
  return current;
}

// True for a serial in memory or with a regular file on disk. The file is not read, so one that
// would fail to decode still counts.
bool ProfileStore::HasProfile(const std::string& sn) {
  std::lock_guard lock(store_mutex_);
  if (profileDataBySerial_.count(sn) != 0) return true;
  auto path = FilePath(sn);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<ProfileData> ProfileStore::Snapshot(const std::string& sn) {
  std::lock_guard lock(store_mutex_);
  auto it = profileDataBySerial_.find(sn);
  if (it == profileDataBySerial_.end()) return std::nullopt;
  // The maps are copied, so later binding changes do not show in the result, but the action
  // objects are shared with the store.
  return it->second;
}

// The flags are process-wide, so the current profiles of all loaded devices are combined with OR.
// If one device disables Cmd+Q and another does not, the flag is 1 until the first is unloaded or
// changed; with no devices both flags are 0.
void ProfileStore::refreshGamingModeLocked() {
  bool q = false;
  bool t = false;
  for (const auto& [sn, data] : profileDataBySerial_) {
    auto it = data.Profiles.find(data.CurrentProfile);
    if (it == data.Profiles.end()) continue;
    q = q || it->second.GamingMode.CmdQ;
    t = t || it->second.GamingMode.CmdTab;
  }
  // Sent with store_mutex_ held, which keeps updates in the order of the changes. It also fixes
  // the lock order, so an interceptor must not call the store while holding its own lock.
  interceptor_.SetCommandAndQDisabled(q ? 1 : 0);
  interceptor_.SetCommandAndTabDisabled(t ? 1 : 0);
}

}  // namespace qyx::keyevent
