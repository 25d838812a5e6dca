#pragma once
// The shared config.json in $XDG_DATA_HOME/VESK and this process's view of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qyx/result.h"

namespace qyx::config {

inline constexpr const char* kPortKey = "port";
inline constexpr const char* kSdkPortKey = "sdk_port";
inline constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";
inline constexpr const char* kEnableLogKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog";
inline constexpr const char* kDiagnosisKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis";

// The device service's first port (its search goes up from here), and what a reader of "port"
// uses while config.json names none.
inline constexpr uint16_t kDefaultServicePort = 1450;
// The web framework's port while config.json names none (the framework-port key holds text).
inline constexpr const char* kDefaultFrameworkPort = "1042";

// Limits of what the store holds, checked before anything is stored, so the store never writes a
// file its own reader refuses. The reader refuses a file nested deeper than kMaxDepth (the file's
// object counts as the first level, so a value may nest kMaxDepth - 1 deep).
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxValueBytes = 64 * 1024;   // one value, as its compact JSON text
inline constexpr size_t kMaxFileBytes = 1024 * 1024;  // the whole file as written
// Temporary config.json.XXXXXX files of writers that died before their rename: InitConfig removes
// every one that no live writer holds (a writer holds an flock on its temporary file); each write
// removes those besides that are older than this.
inline constexpr int kStaleTempSeconds = 30;

// Writers of every program of the suite take an flock on config.json.lock around their
// read-modify-write. Another program (of the suite or not) that keeps that lock must not hold this
// one: a write waits for the lock (and for this process's write before it) at most kLockWait, then
// fails with kLockedError and changes nothing. InterruptLockWaits ends the waits at once.
inline constexpr std::chrono::milliseconds kLockWait{2000};
inline constexpr const char* kLockedError = "configuration is locked by another process";

// The port of a loopback server as config.json (or a caller) gives it: a whole number 1..65535.
// Accepted: a JSON whole number, a JSON float with no fraction (1450.0, as other programs may write
// numbers), or text of one to five ASCII digits read as decimal ("1450"; "01450" is 1450, as a
// URL and the web framework read it). Refused: 0, anything above 65535, more than five digits,
// negatives, fractions, signs, spaces, booleans, null, lists and objects.
Result<uint16_t> ParsePort(const nlohmann::json& value);
Result<uint16_t> ParsePort(std::string_view text);

// $XDG_DATA_HOME (default $HOME/.local/share; a relative XDG_DATA_HOME is ignored) joined with
// sub, normalised (no doubled separators, no "." parts). Error when HOME is empty or not absolute
// and no absolute XDG_DATA_HOME is set: never a path relative to the working directory.
Result<std::string> GetApplicationSupportPath(std::string_view sub);

// Creates $XDG_DATA_HOME/VESK (0755) and config.json (0644, "{}") when absent, reads the file into
// the store and writes the missing defaults of port, sdk_port, the framework port, the log switch
// and the diagnosis folder (one write per defaulted key, in that order). Without a folder (HOME
// empty) or with an unreadable file the defaults still hold in this program's view.
// An unreadable file (missing, not JSON, not an object) is returned as the error; InitConfig does
// not end the process. The stand-alone service then logs
//   QLOG_FATAL("Failed to read config: %s", status.error().c_str());   // exits with status 1
// while libraries and hosts (SDK libraries, the add-on, the tray application) log the same text
// with QLOG_ERROR and carry on: the store holds the defaults in memory and Write refuses to
// replace a file it cannot read, so the unreadable file is never overwritten.
// A second call (service restart) binds the same file again and re-applies the defaults test.
Status InitConfig();

// Sets the log-switch key and writes the file; a failed write is logged as
// "Failed to write config: %s" and the value stays in this program's view.
void SetConfigLogLevel(int64_t n);

// Path of config.json (empty before InitConfig or when no folder could be computed).
std::string ConfigFilePath();

// Whether `name` (a name in the maker folder) is one of config.json's own files: config.json, its
// lock file config.json.lock, or a writer's temporary config.json.XXXXXX. Other programs' files in
// that folder must never take one of these names.
bool IsConfigFileName(std::string_view name);

// Store access. Keys are flat (a "." is an ordinary character) and compared without regard to
// case; they are held and written in lower case. A value this program has set stays in force in
// its view over what a later ReRead finds until it has been written; from then on the file's value
// counts, so other programs' later changes reach this one. All functions may be called from any
// thread.
std::optional<nlohmann::json> Get(std::string_view key);
// Text: numbers as their decimal text, booleans "true"/"false"; null, absent, lists and objects empty.
std::string GetString(std::string_view key);
// Unsigned: whole numbers > 0, floats >= 1 truncated, decimal digit text, true as 1; otherwise 0.
uint64_t GetUint(std::string_view key);
// Whether value may be stored: nested at most kMaxDepth - 1 deep (counted without recursion, so any
// depth is safe to check) and at most kMaxValueBytes as JSON text. The error says which limit.
Status CheckValue(const nlohmann::json& value);
// This program's own setting (whole floats are held as integers, so 1450.0 is written 1450).
// A value that CheckValue refuses is not stored; the error is returned.
Status Set(std::string_view key, nlohmann::json value);

// The body of a settings request: one JSON object whose every value passes CheckValue. The text is
// checked for depth before it is parsed, so no depth of input can exhaust the stack.
Result<nlohmann::json> ParseSettings(std::string_view body);

// Sets every key of object (an object from ParseSettings) and writes the file, as one step.
// kRefused: a value breaks a limit or the file would grow past kMaxFileBytes; nothing was set.
// kLocked: the lock was not had within kLockWait (error kLockedError); nothing was set.
// kWriteFailed: the file could not be written (unreadable, no folder, I/O); as after Set and a
// failed Write, the values stay in this program's view.
enum class SetOutcome { kOk, kRefused, kLocked, kWriteFailed };
struct SetValuesResult {
  SetOutcome outcome = SetOutcome::kOk;
  std::string error;
};
SetValuesResult SetValues(const nlohmann::json& object);

// One locked read-modify-write of config.json, for changes that must see the file's current
// content (a check-and-set): under the flock on config.json.lock the file is re-read (a missing
// file reads as {}), apply changes the object, and the result replaces the file atomically
// (temp file 0644 unique per writer, fsync, rename, fsync of the folder). Nothing is written when
// the file is unreadable, apply fails, or the result breaks a limit. This program's view of the
// file follows the result.
Status Update(const std::function<Status(nlohmann::json& file)>& apply);
// Under an flock on config.json.lock: re-reads the file, applies only the keys this program set
// since its last write, and replaces the file atomically (temp file 0644, fsync, rename). Keys of
// other programs are never lost; readers never see a half-written file. The file is written with
// two-space indentation and sorted keys. Error, file untouched, when it exists but is unreadable
// or the result would exceed kMaxFileBytes. Stale temporary files of dead writers are removed.
Status Write();
// Re-reads the file; on failure the values read before stay in force. Never waits for a write:
// what a write of this program leaves in the view is not replaced by a read taken before it.
Status ReRead();

// Whether a write of this process is waiting now for a hold on config.json.lock that another
// process keeps.
bool WaitingForAnotherProgram();
// Ends every wait for config.json.lock at once (those writes fail with kLockedError), and makes
// later writes try the lock once without waiting, until ResumeLockWaits: a program's stop never
// waits on another program's lock. Writes whose lock is free go on as before.
void InterruptLockWaits();
void ResumeLockWaits();

// For a program's orderly end: ends a wait for another program's lock at once, waits for a write
// of config.json in progress in this process to finish (its temporary file renamed or removed),
// then refuses every later write of this process
// (Write, SetValues, Update, SetConfigLogLevel and InitConfig's creation of the file) with an
// error. Reads go on. Call it before the process exits on a stop signal, so a stop never leaves a
// temporary config.json.XXXXXX behind.
void StopWrites();

}  // namespace qyx::config
