#pragma once
// Single-value lookups in the shared config.json ($XDG_DATA_HOME/VESK/config.json). Read-only:
// the desktop applications never write the file through this class.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vesk::shared {

// An error record: a domain text that carries the message, and a code.
struct ConfigError {
  std::string domain;
  long code = 0;
  bool operator==(const ConfigError& other) const = default;
};

inline constexpr long kConfigErrorCode = 10404;
inline constexpr const char* kApplicationSupportNotFound = "Application Support Not found";
inline constexpr const char* kCouldNotParseJson = "Error: Could not parse the JSON data";

// Either the JSON value stored under a key or a ConfigError.
class ConfigValue {
 public:
  ConfigValue(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  ConfigValue(ConfigError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const nlohmann::json& value() const { return *value_; }
  const ConfigError& error() const { return error_; }

  // The value as a whole number (JSON integer only; text, floats and the rest give nothing).
  std::optional<long long> asInteger() const;
  // The value as text (JSON string only).
  std::optional<std::string> asText() const;

 private:
  std::optional<nlohmann::json> value_;
  ConfigError error_;
};

class VESKConfig {
 public:
  VESKConfig() = delete;

  // Reads config.json afresh on every call and gives the value stored under `key` (exact,
  // case-sensitive top-level key; JSON null is a value). Errors, both with code 10404:
  // "Application Support Not found" when no Application Support folder can be computed, and
  // "Error: Could not parse the JSON data" when the file is missing, unreadable, larger than
  // kMaxFileSize, not JSON, not an object, or lacks the key. Logs nothing; holds no state.
  static ConfigValue readConfigValue(std::string_view key);

  // config.json is a small settings file; anything larger is refused as unreadable.
  static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
};

// The web framework's port from a lookup of qyx::config::kFrameworkPortKey: its text when
// qyx::config::ParsePort takes it ("01042" is 1042); nothing for anything else (no value, a
// number, "1042 ", "1@evil"). The one reader of that key in both desktop applications.
std::optional<std::uint16_t> FrameworkPort(const ConfigValue& value);
// The same, read from config.json afresh.
std::optional<std::uint16_t> FrameworkPort();

}  // namespace vesk::shared
