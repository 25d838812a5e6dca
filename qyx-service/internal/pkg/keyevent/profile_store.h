#pragma once
// Key-binding profiles: six per device serial number, held in memory from the serial's load to
// its unload, read from and written to one JSON file per serial in the maker folder.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx-service/internal/pkg/keyevent/profile_codec.h"
#include "qyx/result.h"

namespace qyx::keyevent {

// The file name for a serial number: "<serial>.json" when the serial is 1 to 64 of
// [A-Za-z0-9._-], not "." or "..", and that name is not one of the maker folder's own files
// (config.json and its lock and temporary files, the log files, the instance lock); else its
// lower-case hex encoding plus ".json"; none when that would be longer than a file name may be.
std::optional<std::string> ProfileFileName(std::string_view serial);

// The event tap's quit and switch interception, refreshed from the profiles' gaming modes.
class CommandInterceptor {
 public:
  virtual ~CommandInterceptor() = default;
  virtual void SetCommandAndQDisabled(int disabled) = 0;
  virtual void SetCommandAndTabDisabled(int disabled) = 0;
};

class ProfileStore {
 public:
  // folder gives the maker folder (the files' home); make turns read fields into actions.
  using FolderFn = std::function<Result<std::string>()>;
  ProfileStore(FolderFn folder, CommandInterceptor& interceptor, ActionFactory make);

  void LoadProfileData(const std::string& sn);
  void UnLoadProfileData(const std::string& sn);
  void SaveProfileData(const std::string& sn);
  void SetCurrentProfile(const std::string& sn, int64_t n);
  void SetCurrentLever(const std::string& sn, int64_t n);
  void ResetAllProfiles(const std::string& sn);
  void ResetCurrentProfile(const std::string& sn);
  void SetGamingMode(const std::string& sn, int64_t disableCmdQ, int64_t disableCmdTab);

  int64_t getCurrentLever(const std::string& sn);
  bool isCustomLeverMode(const std::string& sn, uint16_t product_id);

  // Lookups in the current profile: the action filed under (i << 8) | v, or null.
  Action getCommonKeyEvent(const std::string& sn, uint8_t i, uint8_t v);
  Action getSpecialKeyEvent(const std::string& sn, uint8_t i, uint8_t v);
  Action getMSCommonKeyEvent(const std::string& sn, uint8_t i, uint8_t v);
  Action getCommonFnKeyEvent(const std::string& sn, uint16_t report_code);

  void HandleKeyEventBinding(const std::string& sn, uint16_t source_key, Action action);
  void HandleMouseKeyEventBinding(const std::string& sn, uint16_t source_key, Action action);
  void RemoveKeyEventBinding(const std::string& sn, uint16_t source_key);
  // The same for a keyboard's key: only the keyboard tables are tried, so a key id that is also a
  // mouse key id (0x0317, 0x0417) loses its keyboard binding.
  void RemoveKeyboardKeyEventBinding(const std::string& sn, uint16_t source_key);

  // The runnable action for fields made by button assignment (the store's factory).
  Action MakeAction(ActionFields fields) const;

  // The mouse keys the serial's last key report held; stores current and gives the previous.
  std::vector<uint16_t> SwapPressedMouseKeys(const std::string& sn, std::vector<uint16_t> current);

  // Whether the serial has profiles to act on: a device of this service's life loaded them, or
  // the serial's file exists. The profile requests of the HTTP API act on no other serial, so an
  // outside caller cannot make files (or memory) for serials no device ever had.
  bool HasProfile(const std::string& sn);

  // A copy of the serial's data, for tests and diagnostics.
  std::optional<ProfileData> Snapshot(const std::string& sn);

  // The file the serial's profiles live in, when the serial can name one.
  std::optional<std::string> FilePath(const std::string& sn) const;

 private:
  Action lookup(const std::string& sn, ActionTable Profile::*table, uint16_t code);
  void refreshGamingModeLocked();
  void writeFileLocked(const std::string& sn, const ProfileData& data);
  // Once per store, at its first use of the folder: removes what saves cut off by a crash left.
  void removeDeadTempsLocked();
  void removeBinding(const std::string& sn, uint16_t source_key, bool mouse_first);

  FolderFn folder_;
  CommandInterceptor& interceptor_;
  ActionFactory make_;
  std::mutex store_mutex_;  // guards the two maps below; the gaming-mode refresh runs under it
  std::map<std::string, ProfileData> profileDataBySerial_;
  std::map<std::string, std::vector<uint16_t>> pressedMouseKeys_;
  bool temps_checked_ = false;
};

}  // namespace qyx::keyevent
