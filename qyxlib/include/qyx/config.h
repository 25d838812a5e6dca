#pragma once
// The shared config.json in $XDG_DATA_HOME/VESK and this process's view of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyx/result.h"

namespace qyx::config {

inline constexpr const char* kPortKey = "port";
inline constexpr const char* kSdkPortKey = "sdk_port";
inline constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";
inline constexpr const char* kEnableLogKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog";
inline constexpr const char* kDiagnosisKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis";

// $XDG_DATA_HOME (default $HOME/.local/share) joined with sub, normalised. Error when HOME is
// empty or the result is not absolute.
Result<std::string> GetApplicationSupportPath(std::string_view sub);

// Creates the folder and file, reads it and writes missing defaults. An unreadable file is
// returned as an error; the caller decides whether that ends the process. The store then holds
// the defaults in memory and never overwrites the unreadable file.
Status InitConfig();

// Sets the log-switch key and writes the file.
void SetConfigLogLevel(int64_t n);

// Path of config.json (empty before InitConfig).
std::string ConfigFilePath();

// Store access (keys compared without regard to case).
std::optional<nlohmann::json> Get(std::string_view key);
std::string GetString(std::string_view key);   // numbers as their decimal text, null/absent empty
uint64_t GetUint(std::string_view key);         // 0 when absent or not a whole number >= 0
void Set(std::string_view key, nlohmann::json value);  // this program's own setting
Status Write();   // locked merge of this program's settings into the file, atomic replace
Status ReRead();  // re-reads the file; this program's own settings stay in force

}  // namespace qyx::config
